#!/usr/bin/env python3
"""korvane-run --t-srs warps as gdalwarp does: the grid (size, geotransform to
1e-9 relative, coordinate system) is gdalwarp's by default, with --tr, with
--te and with both, for a UTM input into EPSG:4326, EPSG:3857 and the next
UTM zone; the pixels are gdalwarp's on the same grid with its transformer
exact (-et 0, as Korvane's is): average and mode equal on every pixel, near
equal but at half-pixel ties, bilinear,
cubic and cubicspline within 1 on at least 99.5 % of the pixels valid in
both, a float32 elevation model within 1e-3 relative, and the footprint
(alpha, the JPEG mask, nodata) equal but within a pixel of its edge; where
the warp reduces, the kernels widen as gdalwarp's. A source without a
coordinate system and unknown methods are refused in one line, leaving no
map. Skipped (exit 77) where GDAL's Python bindings are missing.

Usage: gdal_warp.py KORVANE_RUN SCRATCH_FOLDER
"""
import os
import shutil
import subprocess
import sys

try:
    import numpy
    from osgeo import gdal, osr
except ImportError:
    print("GDAL's Python bindings are missing: skipped")
    sys.exit(77)

gdal.UseExceptions()
run, scratch = os.path.abspath(sys.argv[1]), sys.argv[2]
# The checks that no map is left trust the folder to hold only this run's
# files, and the files' names shift as checks are added.
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
os.chdir(scratch)
failures = []
checks = 0


def utm_image(path, width, height, bands, gdal_type=gdal.GDT_Byte, nodata=None, hole=False,
              alpha=False, scale=1.0, offset=0.0, seed=1, scattered=False):
    """A UTM 33N GeoTIFF of smooth patterns and a little noise, values kept
    off the nodata value; `hole` makes a disc of nodata in the middle,
    `scattered` nodata in the first band alone at one pixel in twenty,
    `alpha` a last band transparent over a quarter."""
    rng = numpy.random.default_rng(seed)
    image = gdal.GetDriverByName('GTiff').Create(path, width, height, bands + alpha, gdal_type,
                                                 ['TILED=YES', 'COMPRESS=DEFLATE'])
    image.SetGeoTransform((500000, 30, 0, 5400000, 0, -30))
    system = osr.SpatialReference()
    system.ImportFromEPSG(32633)
    image.SetProjection(system.ExportToWkt())
    rows, columns = numpy.mgrid[0:height, 0:width]
    for band in range(bands):
        value = (128 + 60 * numpy.sin(columns / (7.0 + band)) * numpy.cos(rows / (11.0 + band)) +
                 40 * numpy.sin((columns + rows) / 37.0) + rng.normal(0, 3, (height, width)))
        value = value * scale + offset
        if gdal_type == gdal.GDT_Byte:
            value = numpy.clip(value, 1, 255)
        if hole:
            value[(rows - height / 2) ** 2 + (columns - width / 2) ** 2 < (height / 6) ** 2] = nodata
        if scattered and band == 0:
            value[rng.random((height, width)) < 0.05] = nodata
        image.GetRasterBand(band + 1).WriteArray(value)
        if nodata is not None:
            image.GetRasterBand(band + 1).SetNoDataValue(nodata)
    if alpha:
        shown = numpy.full((height, width), 255)
        shown[: height // 2, : width // 2] = 0
        image.GetRasterBand(bands + 1).WriteArray(shown)
        image.GetRasterBand(bands + 1).SetColorInterpretation(gdal.GCI_AlphaBand)
    image = None


def placed_image(path, transform, epsg, width, height):
    """Three bands of smooth patterns placed by `transform` in EPSG:`epsg`
    (or the system a PROJ string gives)."""
    image = gdal.GetDriverByName('GTiff').Create(path, width, height, 3, gdal.GDT_Byte)
    image.SetGeoTransform(transform)
    system = osr.SpatialReference()
    if isinstance(epsg, str):
        system.ImportFromProj4(epsg)
    else:
        system.ImportFromEPSG(epsg)
    image.SetProjection(system.ExportToWkt())
    rows, columns = numpy.mgrid[0:height, 0:width]
    for band in range(3):
        value = (128 + 60 * numpy.sin(columns / (7.0 + band)) * numpy.cos(rows / (11.0 + band)) +
                 40 * numpy.sin((columns + rows) / 37.0))
        image.GetRasterBand(band + 1).WriteArray(numpy.clip(value, 1, 255))
    image = None


def korvane(source, out, *flags):
    result = subprocess.run([run, '-q', *flags, source, out], capture_output=True, text=True)
    return result


def gdalwarp(source, out, *flags):
    subprocess.run(['gdalwarp', '-q', '-overwrite', *flags, source, out], check=True,
                   capture_output=True)
    return gdal.Open(out)


def gdal_words(flags):
    """korvane-run's warp flags as gdalwarp spells them."""
    words = {'--t-srs': '-t_srs', '--tr': '-tr', '--te': '-te', '--warp-resampling': '-r'}
    return [words.get(word, word) for word in flags]


utm_image('rgb.tif', 600, 500, 3)
utm_image('grey-nodata.tif', 400, 360, 1, nodata=0, hole=True)
utm_image('rgb16.tif', 300, 260, 3, gdal.GDT_UInt16, scale=200, offset=1000)
utm_image('dem.tif', 400, 360, 1, gdal.GDT_Float32, nodata=-9999, hole=True, scale=3.7,
          offset=250)
utm_image('dem-plain.tif', 300, 260, 1, gdal.GDT_Float32, scale=3.7, offset=250)
utm_image('rgba.tif', 300, 260, 3, alpha=True)
utm_image('grey-nodata-inside.tif', 300, 260, 1, nodata=128)
utm_image('rgb-scattered.tif', 300, 260, 3, nodata=0, scattered=True)
# Taller than the lines a warp holds: most source lines are let go before
# the last target line is made.
utm_image('tall.tif', 90, 3000, 1)
# Geographic, 170 E to 190 E: across the antimeridian.
placed_image('antimeridian.tif', (170, 0.05, 0, 10, 0, -0.05), 4326, 400, 300)
# Polar stereographic over the north pole, past Web Mercator's 85.05 N.
placed_image('polar.tif', (-2000000, 10000, 0, 2000000, 0, -10000), 3413, 400, 400)
# A geographic system GeoTIFF gives no code of: its keys read as a PROJ string.
placed_image('grs80.tif', (10, 0.01, 0, 50, 0, -0.01), '+proj=longlat +ellps=GRS80 +no_defs',
             300, 200)

# The grid: size, geotransform and system, against gdalwarp's own choice.
GRIDS = [
    # Across the antimeridian into Web Mercator: the world's width, its
    # pixels narrowed till the last column comes back through the source
    # (as gdalwarp's); into its own system, the image's own grid, past 180.
    ('antimeridian.tif', 'across 180 to 3857', ['--t-srs', 'EPSG:3857']),
    ('antimeridian.tif', 'across 180 to 4326', ['--t-srs', 'EPSG:4326']),
    ('polar.tif', 'over the pole to 3857', ['--t-srs', 'EPSG:3857']),
    ('polar.tif', 'over the pole to 4326', ['--t-srs', 'EPSG:4326']),
    ('grs80.tif', 'from a geographic system without a code', ['--t-srs', 'EPSG:3857']),
    ('rgb.tif', 'to 4326', ['--t-srs', 'EPSG:4326']),
    ('rgb.tif', 'to 3857', ['--t-srs', 'EPSG:3857']),
    ('rgb.tif', 'to the next UTM zone', ['--t-srs', 'EPSG:32634']),
    ('rgb.tif', 'to a system without an EPSG code', ['--t-srs', 'ESRI:102003']),
    ('rgb.tif', 'to a PROJ string', ['--t-srs', '+proj=laea +lat_0=52 +lon_0=10 +x_0=4321000 +y_0=3210000 '
                                     '+ellps=GRS80 +units=m']),
    ('rgb.tif', 'to 4326, --tr', ['--t-srs', 'EPSG:4326', '--tr', '0.0005', '0.0004']),
    ('rgb.tif', 'to 3857, --tr', ['--t-srs', 'EPSG:3857', '--tr', '97', '97']),
    ('rgb.tif', 'to 4326, --te', ['--t-srs', 'EPSG:4326', '--te', '14.9', '48.4', '15.3', '48.8']),
    ('rgb.tif', 'to 3857, --te', ['--t-srs', 'EPSG:3857', '--te', '1669000', '6220000', '1700000',
                       '6240000']),
    ('rgb.tif', 'to 3857, --tr and --te', ['--t-srs', 'EPSG:3857', '--tr', '70', '90', '--te', '1669000',
                                '6220000', '1700000', '6240000']),
]
for source, label, flags in GRIDS:
    checks += 1
    result = korvane(source, 'grid.tif', *flags)
    if result.returncode != 0:
        failures.append(f'grid {label}: korvane-run failed: {result.stderr}')
        continue
    ours = gdal.Open('grid.tif')
    theirs = gdalwarp(source, 'grid-gdal.tif', *gdal_words(flags))
    size = (ours.RasterXSize, ours.RasterYSize)
    want = (theirs.RasterXSize, theirs.RasterYSize)
    ours_t, theirs_t = ours.GetGeoTransform(), theirs.GetGeoTransform()
    scale = max(abs(v) for v in theirs_t)
    off = [k for k in range(6) if abs(ours_t[k] - theirs_t[k]) >
           1e-9 * max(abs(theirs_t[k]), abs(theirs_t[1]))]
    if size != want or off:
        failures.append(f'grid {label}: {size} {ours_t}, gdalwarp {want} {theirs_t}')
    if not ours.GetSpatialRef().IsSame(theirs.GetSpatialRef()):
        failures.append(f'grid {label}: the system is not gdalwarp\'s')
    ours = theirs = None


def validity(dataset):
    """Where `dataset` holds a pixel: its alpha band's, or its mask's."""
    last = dataset.GetRasterBand(dataset.RasterCount)
    if last.GetColorInterpretation() == gdal.GCI_AlphaBand:
        return last.ReadAsArray() > 0, dataset.RasterCount - 1
    return dataset.GetRasterBand(1).GetMaskBand().ReadAsArray() > 0, dataset.RasterCount


def off_the_edge(differing, valid):
    """The pixels of `differing` that are not within a pixel of the edge of
    `valid`: those whose 3 x 3 neighbourhood holds one state alone."""
    padded = numpy.pad(valid, 1, mode='edge')
    height, width = valid.shape
    any_valid = numpy.zeros_like(valid)
    all_valid = numpy.ones_like(valid)
    for dy in range(3):
        for dx in range(3):
            window = padded[dy:dy + height, dx:dx + width]
            any_valid |= window
            all_valid &= window
    return differing & (all_valid | ~any_valid)


# The pixels, on gdalwarp's grid with its transformer exact: (label, input,
# korvane-run's flags, gdalwarp's besides them, what the values must be).
# 'exact': equal on every pixel, the footprint too; 'near': equal on all
# but ties (1 in 10,000 at most); 'kernel': within 1 on 99.5 %; 'float':
# within 1e-3 relative on all. Where the values are
# gdalwarp's exactly, 'near' holds them so.
PIXELS = [
    ('RGB to 4326, near', 'rgb.tif', ['--t-srs', 'EPSG:4326'], ['-dstalpha'], 'near'),
    ('RGB to 4326, bilinear', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling',
                                          'bilinear'], ['-dstalpha'], 'kernel'),
    ('RGB to 4326, cubic', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling', 'cubic'],
     ['-dstalpha'], 'kernel'),
    ('RGB to 3857, cubicspline', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--warp-resampling',
                                             'cubicspline'], ['-dstalpha'], 'kernel'),
    ('RGB to 3857 reduced, near', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100'],
     ['-dstalpha'], 'near'),
    ('RGB to 3857 reduced, bilinear', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100',
                                                  '--warp-resampling', 'bilinear'],
     ['-dstalpha'], 'kernel'),
    ('RGB to 3857 reduced, cubic', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100',
                                               '--warp-resampling', 'cubic'],
     ['-dstalpha'], 'kernel'),
    ('RGB to 3857, cubic, JPEG mask', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--warp-resampling',
                                                  'cubic', '--compress', 'jpeg'],
     ['-dstalpha'], None),
    ('grey with nodata to 3857, bilinear', 'grey-nodata.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'bilinear'], [], 'kernel'),
    ('grey with nodata to 3857, cubic', 'grey-nodata.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'cubic'], [], 'kernel'),
    # A pixel that is nodata in one band alone is left out of that band's
    # weights only, and its cubic falls back to bilinear there alone.
    ('RGB with nodata in one band to 3857, bilinear', 'rgb-scattered.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'bilinear'], [], 'near'),
    ('RGB with nodata in one band to 3857, cubic', 'rgb-scattered.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'cubic'], [], 'near'),
    # A value made that is the nodata value is moved off it, a step down.
    ('grey with nodata among its values to 3857, bilinear', 'grey-nodata-inside.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'bilinear'], [], 'near'),
    ('16-bit RGB to 4326, cubic', 'rgb16.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling',
                                                'cubic'], ['-dstalpha'], 'kernel'),
    ('RGBA to 4326, bilinear', 'rgba.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling',
                                            'bilinear'], [], 'kernel'),
    ('float32 DEM with nodata to 4326, cubic', 'dem.tif',
     ['--t-srs', 'EPSG:4326', '--warp-resampling', 'cubic'], [], 'float'),
    ('float32 DEM with nodata to 3857, cubic', 'dem.tif',
     ['--t-srs', 'EPSG:3857', '--warp-resampling', 'cubic'], [], 'float'),
    ('float32 DEM with nodata to 3857 reduced, bilinear', 'dem.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '75', '75', '--warp-resampling', 'bilinear'], [], 'float'),
    ('float32 DEM without nodata to 4326, near', 'dem-plain.tif', ['--t-srs', 'EPSG:4326'],
     ['-dstnodata', 'nan'], 'float'),
    ('tall source to 4326, near', 'tall.tif', ['--t-srs', 'EPSG:4326'], ['-dstalpha'], 'near'),
    ('tall source to 3857, cubic', 'tall.tif', ['--t-srs', 'EPSG:3857', '--warp-resampling',
                                                'cubic'], ['-dstalpha'], 'kernel'),
    # Across the antimeridian, the image's longitudes are taken within 180
    # degrees of its centre, as GDAL takes them: the map's west end is the
    # image's east end, never left empty or wrapped to the wrong width.
    ('across 180 to 3857, near', 'antimeridian.tif', ['--t-srs', 'EPSG:3857'], ['-dstalpha'],
     'exact'),
    ('west of 180 in 3857, cubic', 'antimeridian.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '5000', '5000', '--te', '-20037508', '-600000', '-18900000',
      '1100000', '--warp-resampling', 'cubic'], ['-dstalpha'], 'kernel'),
    ('across 180 to 4326, near', 'antimeridian.tif', ['--t-srs', 'EPSG:4326'], ['-dstalpha'],
     'exact'),
    ('over the pole to 3857, near', 'polar.tif', ['--t-srs', 'EPSG:3857'], ['-dstalpha'],
     'exact'),
    ('over the pole to 3857, bilinear', 'polar.tif', ['--t-srs', 'EPSG:3857', '--warp-resampling',
                                                      'bilinear'], ['-dstalpha'], 'kernel'),
    # Lanczos: where it widens, GDAL takes its weights at whole steps of the
    # reduction ratio from the source pixel before the centre (not shifted
    # by the centre's fraction), over 3 / ratio pixels each side.
    ('RGB to 4326, lanczos', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling',
                                         'lanczos'], ['-dstalpha'], 'near'),
    ('RGB to 3857, lanczos', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--warp-resampling',
                                         'lanczos'], ['-dstalpha'], 'near'),
    ('RGB to 3857 reduced, lanczos', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100',
                                                 '--warp-resampling', 'lanczos'],
     ['-dstalpha'], 'kernel'),
    ('RGB to 4326 reduced, lanczos', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--tr', '0.002',
                                                 '0.002', '--warp-resampling', 'lanczos'],
     ['-dstalpha'], 'kernel'),
    ('RGBA to 3857 reduced, lanczos', 'rgba.tif', ['--t-srs', 'EPSG:3857', '--tr', '80', '80',
                                                   '--warp-resampling', 'lanczos'], [], 'kernel'),
    ('grey with nodata to 3857 reduced, lanczos', 'grey-nodata.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '90', '90', '--warp-resampling', 'lanczos'], [], 'kernel'),
    ('float32 DEM with nodata to 3857 reduced, lanczos', 'dem.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '75', '75', '--warp-resampling', 'lanczos'], [], 'float'),
    # Average and mode take the source pixels between the target pixel's
    # corners taken back: the average weighs each by the share covered,
    # the mode's ties go to the value first seen so often. Both equal
    # gdalwarp's on every pixel, at the image's edges too.
    ('RGB to 3857 reduced, average', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100',
                                                 '--warp-resampling', 'average'],
     ['-dstalpha'], 'exact'),
    ('RGB to 4326, average', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling',
                                         'average'], ['-dstalpha'], 'exact'),
    ('RGBA to 3857 reduced, average', 'rgba.tif', ['--t-srs', 'EPSG:3857', '--tr', '80', '80',
                                                   '--warp-resampling', 'average'], [], 'exact'),
    ('grey with nodata to 3857 reduced, average', 'grey-nodata.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '90', '90', '--warp-resampling', 'average'], [], 'exact'),
    ('RGB with nodata in one band to 3857 reduced, average', 'rgb-scattered.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '75', '75', '--warp-resampling', 'average'], [], 'exact'),
    ('float32 DEM with nodata to 4326 reduced, average', 'dem.tif',
     ['--t-srs', 'EPSG:4326', '--tr', '0.001', '0.001', '--warp-resampling', 'average'], [],
     'float'),
    ('RGB to 3857 reduced, mode', 'rgb.tif', ['--t-srs', 'EPSG:3857', '--tr', '100', '100',
                                              '--warp-resampling', 'mode'], ['-dstalpha'],
     'exact'),
    ('RGB to 4326, mode', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling', 'mode'],
     ['-dstalpha'], 'exact'),
    ('grey with nodata to 3857 reduced, mode', 'grey-nodata.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '90', '90', '--warp-resampling', 'mode'], [], 'exact'),
    ('16-bit RGB to 3857 reduced, mode', 'rgb16.tif', ['--t-srs', 'EPSG:3857', '--tr', '120',
                                                       '120', '--warp-resampling', 'mode'],
     ['-dstalpha'], 'exact'),
    ('float32 DEM with nodata to 3857 reduced, mode', 'dem.tif',
     ['--t-srs', 'EPSG:3857', '--tr', '75', '75', '--warp-resampling', 'mode'], [], 'exact'),
]
for label, source, flags, gdal_flags, values in PIXELS:
    checks += 1
    result = korvane(source, 'pixels.tif', *flags)
    if result.returncode != 0:
        failures.append(f'pixels, {label}: korvane-run failed: {result.stderr}')
        continue
    ours = gdal.Open('pixels.tif')
    warp_flags = [word for word in flags if word not in ('--compress', 'jpeg')]
    theirs = gdalwarp(source, 'pixels-gdal.tif', '-et', '0', *gdal_words(warp_flags), *gdal_flags)
    if (ours.RasterXSize, ours.RasterYSize) != (theirs.RasterXSize, theirs.RasterYSize):
        failures.append(f'pixels, {label}: {ours.RasterXSize} x {ours.RasterYSize}, gdalwarp '
                        f'{theirs.RasterXSize} x {theirs.RasterYSize}')
        continue
    ours_valid, ours_bands = validity(ours)
    theirs_valid, theirs_bands = validity(theirs)
    wrong = off_the_edge(ours_valid != theirs_valid, theirs_valid)
    if values == 'exact' and (ours_valid != theirs_valid).any():
        failures.append(f'pixels, {label}: {int((ours_valid != theirs_valid).sum())} pixels '
                        f'differ in validity')
    elif wrong.any():
        failures.append(f'pixels, {label}: {int(wrong.sum())} pixels off the footprint\'s edge '
                        f'differ in validity ({int((ours_valid != theirs_valid).sum())} in all)')
    # Grey that gets alpha is made R, G, B and alpha, as the map's pictures
    # hold alpha (gdalwarp makes grey and alpha): each colour is the grey.
    theirs_read = [1, 1, 1] if (ours_bands, theirs_bands) == (3, 1) else \
        list(range(1, theirs_bands + 1))
    if ours_bands != len(theirs_read):
        failures.append(f'pixels, {label}: {ours_bands} bands, gdalwarp {theirs_bands}')
        continue
    both = ours_valid & theirs_valid
    if values is None or not both.any():
        continue
    a = numpy.stack([ours.GetRasterBand(b + 1).ReadAsArray().astype(float)
                     for b in range(ours_bands)])
    b = numpy.stack([theirs.GetRasterBand(k).ReadAsArray().astype(float) for k in theirs_read])
    difference = numpy.abs(a - b).max(axis=0)[both]
    if values == 'exact':
        if difference.max() > 0:
            failures.append(f'pixels, {label}: {int((difference > 0).sum())} pixels differ '
                            f'(largest {difference.max()})')
    elif values == 'near':
        share = (difference == 0).mean()
        if share < 0.9999:
            failures.append(f'pixels, {label}: {share:.4%} of pixels equal, not all but ties')
    elif values == 'kernel':
        share = (difference <= 1).mean()
        if share < 0.995:
            failures.append(f'pixels, {label}: {share:.3%} of pixels within 1 (largest '
                            f'{difference.max()})')
    else:
        relative = difference / numpy.maximum(numpy.abs(b).max(axis=0)[both], 1e-30)
        if relative.max() > 1e-3:
            failures.append(f'pixels, {label}: {int((relative > 1e-3).sum())} pixels past 1e-3 '
                            f'relative (largest {relative.max():.3g})')
    said, want = ours.GetRasterBand(1).GetNoDataValue(), theirs.GetRasterBand(1).GetNoDataValue()
    if want is not None and not (said == want or (said is not None and numpy.isnan(said) and
                                                  numpy.isnan(want))):
        failures.append(f'pixels, {label}: nodata {said}, gdalwarp {want}')
    ours = theirs = None

# Refusals: one line (and the usage line for a usage error), no map.
subprocess.run(['gdal_translate', '-q', '-of', 'PNG', 'rgb.tif', 'plain.png'], check=True,
               capture_output=True)
palette = gdal.GetDriverByName('GTiff').Create('palette.tif', 40, 30, 1, gdal.GDT_Byte)
palette.SetGeoTransform((500000, 30, 0, 5400000, 0, -30))
palette.SetProjection(gdal.Open('rgb.tif').GetProjection())
table = gdal.ColorTable()
for entry in range(256):
    table.SetColorEntry(entry, (entry, 255 - entry, entry // 2, 255))
palette.GetRasterBand(1).SetRasterColorTable(table)
palette = None
for name in ('plain.png.aux.xml',):
    if os.path.exists(name):
        os.remove(name)
REFUSALS = [
    ('a source with no coordinate system', 'plain.png', ['--t-srs', 'EPSG:4326'], 1,
     'korvane-run: error: --t-srs: the image has no coordinate system to warp from'),
    ('an unknown method', 'rgb.tif', ['--t-srs', 'EPSG:4326', '--warp-resampling', 'nearest'],
     2, "korvane-run: --warp-resampling takes near, bilinear, cubic, cubicspline, lanczos, "
     "average or mode, not 'nearest'"),
    ('--tr without --t-srs', 'rgb.tif', ['--tr', '10', '10'], 2,
     'korvane-run: --tr, --te and --warp-resampling are for a warp: give --t-srs'),
    ('an unknown system', 'rgb.tif', ['--t-srs', 'EPSG:999999'], 2, 'korvane-run: --t-srs: '),
    ('a palette', 'palette.tif', ['--t-srs', 'EPSG:4326'], 1,
     'korvane-run: error: --t-srs: a warp takes grey, colour or bands of 8 bits or more a sample'),
]
for label, source, flags, status, said in REFUSALS:
    checks += 1
    if os.path.exists('refused.tif'):
        os.remove('refused.tif')
    result = korvane(source, 'refused.tif', *flags)
    lines = result.stderr.splitlines()
    usage = 1 if status == 2 else 0
    if (result.returncode != status or len(lines) != 1 + usage or
            not lines[0].startswith(said) or os.path.exists('refused.tif')):
        failures.append(f'refusal, {label}: status {result.returncode}, said {result.stderr!r}')

for failure in failures:
    print(failure)
print(f'{checks - len(failures)} passed, {len(failures)} failed')
sys.exit(1 if failures else 0)
