# cmake -DFIRST=a -DSECOND=b -DOUT=c -P concatenate.cmake: c is a, then b.
file(READ ${FIRST} first)
file(READ ${SECOND} second)
file(WRITE ${OUT} "${first}\n${second}")
