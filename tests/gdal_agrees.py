#!/usr/bin/env python3
"""GDAL, reading korvane-run's maps, finds what it finds in their inputs:
the same coordinate system (osr IsSame) and placement for GeoTIFFs of
systems no EPSG code names, overridden units, axis orders, pixels as points
and a projected code without a model key; the same system as --srs (or a
.prj, or KORVANE_MAP_SRS) gives, of any authority, custom or compound, with
the summary's words for it, and one without a datum refused; no coordinate
system where none was given; nodata kept out of the
overviews; JPEG and WebP tiles close to the input (lossless WebP equal to
it, and over a mask as close at its edge as inside), alpha with JPEG as a
per-dataset mask, metadata items as given, and
each resampling method's first overview equal to gdaladdo's; data rasters
of every sample type read back as sent, their overviews gdaladdo's, and
GDAL's own data rasters carried whole by korvane-run, and each band's
values, colour interpretation and description as GDAL reads them from the
TIFF it came from (RGB and an extra sample, GDAL's own colours, samples
below 8 bits, no photometric, floats where 0 is white); ground control
points and their system, RPC coefficients byte for byte, and --ot and
--scale pixel for pixel as gdal_translate -ot and -scale. Skipped (exit 77) where GDAL's Python bindings are missing.

Usage: gdal_agrees.py KORVANE_RUN SCRATCH_FOLDER
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

try:
    import numpy
    from osgeo import gdal, osr
except ImportError:
    print("GDAL's Python bindings are missing: skipped")
    sys.exit(77)

gdal.UseExceptions()
run, scratch = sys.argv[1], sys.argv[2]
# The checks that no map is left trust the folder to hold only this run's
# files, and the files' names shift as checks are added.
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
failures = []

SYSTEMS = {
    'albers': 'PROJCS["Custom Albers",GEOGCS["NAD83",DATUM["North_American_Datum_1983",'
              'SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],'
              'UNIT["degree",0.0174532925199433]],PROJECTION["Albers_Conic_Equal_Area"],'
              'PARAMETER["latitude_of_center",23],PARAMETER["longitude_of_center",-96],'
              'PARAMETER["standard_parallel_1",29.5],PARAMETER["standard_parallel_2",45.5],'
              'PARAMETER["false_easting",0],PARAMETER["false_northing",0],UNIT["metre",1]]',
    'utm-in-km': '+proj=utm +zone=33 +datum=WGS84 +units=km +no_defs',
    'lambert': '+proj=lcc +lat_1=33 +lat_2=45 +lat_0=39 +lon_0=-96 +x_0=0 +y_0=0 +ellps=GRS80',
    'northing-first': 'EPSG:2193',
    'us-feet': 'EPSG:2227',
    'polar': '+proj=stere +lat_0=90 +lat_ts=70 +lon_0=-45 +k=1 +x_0=0 +y_0=0 +datum=WGS84',
    'points': 'EPSG:4326',
}


def convert(name, *options):
    result = subprocess.run([run, '-q', *options, name, name + '.map.tif'], capture_output=True,
                            text=True)
    if result.returncode != 0:
        failures.append(f'{name}: korvane-run failed: {result.stdout}{result.stderr}')
        return None
    return gdal.Open(name + '.map.tif')


def write_image(path, pixels, gdal_type=gdal.GDT_Byte, options=(), nodata=None,
                descriptions=None):
    """A GeoTIFF-less GTiff of `pixels` (bands, rows, columns), each band's
    nodata and description set where given."""
    bands, height, width = pixels.shape
    image = gdal.GetDriverByName('GTiff').Create(path, width, height, bands, gdal_type,
                                                 list(options))
    for band in range(bands):
        image.GetRasterBand(band + 1).WriteArray(pixels[band])
        if nodata is not None:
            image.GetRasterBand(band + 1).SetNoDataValue(nodata)
        if descriptions is not None:
            image.GetRasterBand(band + 1).SetDescription(descriptions[band])
    image = None


def overview_nodata(made):
    """The first overview level whose nodata GDAL reads unlike the main level's, or None. GIS
    tools draw from overviews when zoomed out, and take each one's nodata from its own directory."""
    main = made.GetRasterBand(1).GetNoDataValue()
    for level in range(made.GetRasterBand(1).GetOverviewCount()):
        value = made.GetRasterBand(1).GetOverview(level).GetNoDataValue()
        if not (value == main or (value is not None and main is not None and numpy.isnan(value)
                                  and numpy.isnan(main))):
            return level + 1, value
    return None


def overview_differences(made, peer_path, method, excused=None):
    """Where `made`'s first overview differs from the one gdaladdo adds to
    the image at `peer_path` with `method`: the first band that does and how
    many samples (those `excused(ours, theirs)` marks left out), or None."""
    subprocess.run(['gdaladdo', '-q', '-r', method, peer_path, '2'], check=True)
    peer = gdal.Open(peer_path)
    for band in range(made.RasterCount):
        ours = made.GetRasterBand(band + 1).GetOverview(0).ReadAsArray()
        theirs = peer.GetRasterBand(band + 1).GetOverview(0).ReadAsArray()
        differ = ours != theirs
        if excused is not None:
            differ &= ~excused(ours, theirs)
        if differ.any():
            return band + 1, int(differ.sum())
    return None


for label, system in SYSTEMS.items():
    path = os.path.join(scratch, label + '.tif')
    image = gdal.GetDriverByName('GTiff').Create(path, 20, 10, 1, gdal.GDT_Byte)
    reference = osr.SpatialReference()
    reference.SetFromUserInput(system)
    image.SetProjection(reference.ExportToWkt())
    image.SetGeoTransform((1000.5, 30, 0, 5000.25, 0, -30))
    if label == 'points':
        image.SetMetadataItem('AREA_OR_POINT', 'Point')
    image = None
    made = convert(path)
    if made is None:
        continue
    given = gdal.Open(path)
    if not given.GetSpatialRef().IsSame(made.GetSpatialRef()):
        failures.append(f'{label}: the map says {made.GetSpatialRef().ExportToProj4()}')
    if any(abs(a - b) > 1e-9 for a, b in zip(given.GetGeoTransform(), made.GetGeoTransform())):
        failures.append(f'{label}: placed at {made.GetGeoTransform()}')

# A projected code with no model key, which no GDAL writes but some do:
# a 16 x 16 grey TIFF made byte by byte.
def hand_tiff(path, entries, data):
    entries = sorted(entries)
    out = b'II*\0' + struct.pack('<I', 8 + len(data)) + data
    directory, beyond = struct.pack('<H', len(entries)), b''
    beyond_at = 8 + len(data) + 2 + 12 * len(entries) + 4
    for tag, kind, values in entries:
        packed = (values if kind == 2 else
                  struct.pack('<' + {3: 'H', 4: 'I', 12: 'd'}[kind] * len(values), *values))
        if len(packed) <= 4:
            directory += struct.pack('<HHI', tag, kind, len(values)) + packed.ljust(4, b'\0')
        else:
            directory += struct.pack('<HHII', tag, kind, len(values), beyond_at + len(beyond))
            beyond += packed
    with open(path, 'wb') as file:
        file.write(out + directory + b'\0\0\0\0' + beyond)


modelless = os.path.join(scratch, 'modelless.tif')
hand_tiff(modelless, [(256, 4, [16]), (257, 4, [16]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
                      (273, 4, [8]), (277, 3, [1]), (278, 4, [16]), (279, 4, [256]),
                      (33550, 12, [30.0, 30.0, 0.0]),
                      (33922, 12, [0.0, 0.0, 0.0, 500000.0, 4000000.0, 0.0]),
                      (34735, 3, [1, 1, 0, 1, 3072, 0, 1, 32631])], bytes(256))
made = convert(modelless)
if made is not None:
    given = gdal.Open(modelless).GetSpatialRef()
    if given is None or not given.IsSame(made.GetSpatialRef()):
        failures.append('a projected code without a model key: the map says ' +
                        str(made.GetSpatialRef() and made.GetSpatialRef().ExportToProj4()))

# Tags as other writers leave them, placed and named as GDAL reads them: a
# negative y scale (GDAL's default takes the file north up) and a key
# directory with numbers past its entries (readers ignore them).
for label, scale, keys in (
        ('negative-y-scale', [30.0, -30.0, 0.0], [1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32631]),
        ('long-key-directory', [30.0, 30.0, 0.0],
         [1, 1, 0, 2, 1024, 0, 1, 1, 3072, 0, 1, 32631, 0, 0, 0, 0])):
    path = os.path.join(scratch, label + '.tif')
    hand_tiff(path,
              [(256, 4, [16]), (257, 4, [16]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
               (273, 4, [8]), (277, 3, [1]), (278, 4, [16]), (279, 4, [256]),
               (33550, 12, scale), (33922, 12, [10.0, 20.0, 0.0, 500300.0, 4000600.0, 0.0]),
               (34735, 3, keys)], bytes(256))
    made = convert(path)
    if made is None:
        continue
    gdal.PushErrorHandler('CPLQuietErrorHandler')  # its warning of the negative scale
    given = gdal.Open(path)
    placed = given.GetGeoTransform()
    gdal.PopErrorHandler()
    if made.GetGeoTransform() != placed:
        failures.append(f'{label}: placed at {made.GetGeoTransform()}, GDAL reads the input at '
                        f'{placed}')
    if not given.GetSpatialRef().IsSame(made.GetSpatialRef()):
        failures.append(f'{label}: the map says {made.GetSpatialRef().ExportToProj4()}')
    made = given = None

# Values larger than one environment string holds (128 KiB on Linux),
# which travel to the library in a file of options: three band
# descriptions of 60 KB (GDAL reads them back whole), 16,000 GeoTIFF keys
# and a GeoAscii of 150 KB (written byte for byte as the input holds them,
# and GDAL reads the map's place as it reads the input's: the keys' none,
# as libgeotiff takes at most a few hundred keys, and the GeoAscii's system).
def first_directory_tag(path, wanted):
    """The raw bytes of a tag of a little-endian classic TIFF's first directory."""
    with open(path, 'rb') as file:
        data = file.read()
    at = struct.unpack_from('<I', data, 4)[0]
    for k in range(struct.unpack_from('<H', data, at)[0]):
        tag, kind, count, value = struct.unpack_from('<HHII', data, at + 2 + 12 * k)
        if tag == wanted:
            size = count * {1: 1, 2: 1, 3: 2, 4: 4, 12: 8}[kind]
            return data[at + 10 + 12 * k:at + 10 + 12 * k + size] if size <= 4 else \
                data[value:value + size]
    return None


large_descriptions = os.path.join(scratch, 'large-descriptions.tif')
texts = [chr(ord('A') + band) * 59000 + ' & <60 KB>' for band in range(3)]
write_image(large_descriptions, numpy.zeros((3, 16, 16), numpy.uint8), descriptions=texts)
made = convert(large_descriptions)
if made is not None:
    read = [made.GetRasterBand(band + 1).GetDescription() for band in range(3)]
    if read != texts:
        failures.append(f'60 KB band descriptions: GDAL reads {[len(text) for text in read]} '
                        'bytes of them')
grey = [(256, 4, [16]), (257, 4, [16]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
        (273, 4, [8]), (277, 3, [1]), (278, 4, [16]), (279, 4, [256]),
        (33550, 12, [1.0, 1.0, 0.0]), (33922, 12, [0.0, 0.0, 0.0, 10.0, 50.0, 0.0])]
many_keys = [1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326]
for key in range(16000):
    many_keys += [32768 + key, 0, 1, key]
# The citations lie in the first bytes: libgeotiff counts the parameters
# in 16 bits (150,000 as 18,928), so GDAL reads keys only in those.
long_ascii = [1024, 0, 1, 2, 1025, 0, 1, 1, 1026, 34737, 9000, 0, 2048, 0, 1, 4326,
              2049, 34737, 9000, 9000]
for label, entries in (
        ('16,000 GeoTIFF keys', [(34735, 3, [1, 1, 0, len(many_keys) // 4] + many_keys)]),
        ('a GeoAscii of 150 KB', [(34735, 3, [1, 1, 0, len(long_ascii) // 4] + long_ascii),
                                  (34737, 2, ('a' * 8999 + '|' + 'b' * 8999 + '|' +
                                              'c' * 131998 + '|').encode() + b'\0')])):
    path = os.path.join(scratch, label.replace(' ', '-').replace(',', '') + '.tif')
    hand_tiff(path, grey + entries, bytes(256))
    made = convert(path)
    if made is None:
        continue
    for tag, _, _ in entries:
        if first_directory_tag(path + '.map.tif', tag) != first_directory_tag(path, tag):
            failures.append(f'{label}: the map\'s tag {tag} is not the input\'s')
    gdal.PushErrorHandler('CPLQuietErrorHandler')  # 16,000 keys: GDAL calls them corrupt
    given = gdal.Open(path)
    made = gdal.Open(path + '.map.tif')
    gdal.PopErrorHandler()
    system, made_system = given.GetSpatialRef(), made.GetSpatialRef()
    if (given.GetGeoTransform() != made.GetGeoTransform() or (system is None) != (made_system is None)
            or (system is not None and not system.IsSame(made_system))):
        failures.append(f'{label}: GDAL reads the map at {made.GetGeoTransform()}, '
                        f'{made.GetSpatialRef()}, the input at {given.GetGeoTransform()}')
    made = given = None

# A world file without a .prj: a placement and no system.
plain = os.path.join(scratch, 'plain.tif')
gdal.GetDriverByName('GTiff').Create(plain, 20, 10, 1, gdal.GDT_Byte)
with open(os.path.join(scratch, 'plain.wld'), 'w') as world:
    world.write('10\n0\n0\n-10\n1000\n2000\n')
made = convert(plain)
if made is not None and made.GetSpatialRef() is not None:
    failures.append('a world file alone gave the system ' + made.GetSpatialRef().ExportToWkt())

# Every other column nodata: the overview holds the other columns' value.
columns = os.path.join(scratch, 'columns.tif')
pixels = numpy.zeros((600, 600), numpy.uint8)
pixels[:, 1::2] = 200
image = gdal.GetDriverByName('GTiff').Create(columns, 600, 600, 1, gdal.GDT_Byte)
image.GetRasterBand(1).WriteArray(pixels)
image = None
made = convert(columns, '--nodata', '0')
if made is not None:
    overview = made.GetRasterBand(1).GetOverview(0).ReadAsArray()
    if set(overview.flatten().tolist()) != {200}:
        failures.append(f'nodata went into the overview: {sorted(set(overview.flatten().tolist()))}')

# JPEG and WebP maps read by GDAL as what they were made from: JPEG close
# to it, lossless WebP exactly, alpha included; metadata items as given.
rows, cols = numpy.mgrid[0:300, 0:400]
tones = numpy.stack([127 + 120 * numpy.sin(cols / (17.0 + 5 * b)) * numpy.cos(rows / 23.0)
                     for b in range(3)] + [(cols + rows) % 256]).astype(numpy.uint8)
checks = 0
for bands, codec, least in ((3, ['--compress', 'jpeg'], 36), (4, ['--compress', 'webp'], 30),
                            (4, ['--compress', 'webp', '--quality', 'lossless'], None),
                            (4, ['--compress', 'jpeg'], 36)):
    checks += 1
    path = os.path.join(scratch, f'tones-{bands}-{"-".join(codec[1:])}.tif')
    write_image(path, tones[:bands])
    made = convert(path, *codec, '--mo', 'SOURCE=a & b <c>', '--description', 'red & <co>')
    if made is None:
        continue
    expected = tones[:bands]
    if made.RasterCount == 3 and bands == 4:
        # Alpha as a mask beside the colours, for every level.
        band = made.GetRasterBand(1)
        shown = numpy.where(tones[3] != 0, 255, 0)
        if band.GetMaskFlags() != gdal.GMF_PER_DATASET:
            failures.append(f'{" ".join(codec)}: the mask flags are {band.GetMaskFlags()}')
        elif not (band.GetMaskBand().ReadAsArray() == shown).all():
            failures.append(f'{" ".join(codec)}: the mask is not where alpha is')
        elif band.GetMaskBand().GetOverviewCount() != band.GetOverviewCount():
            failures.append(f'{" ".join(codec)}: the mask has no overviews')
        expected = tones[:3]
    got = made.ReadAsArray().astype(numpy.float64)
    error = ((got - expected) ** 2).mean()
    psnr = float('inf') if error == 0 else 10 * numpy.log10(255 * 255 / error)
    if (least is None and error != 0) or (least is not None and psnr < least):
        failures.append(f'{" ".join(codec)}: GDAL reads it at {psnr:.1f} dB')
    if made.GetMetadataItem('SOURCE') != 'a & b <c>':
        failures.append(f'{" ".join(codec)}: GDAL reads the metadata as {made.GetMetadata()}')
    if made.GetRasterBand(1).GetDescription() != 'red & <co>':
        failures.append(f'{" ".join(codec)}: GDAL reads band 1 as '
                        f'{made.GetRasterBand(1).GetDescription()!r}')

# Each resampling method's first overview is gdaladdo's, pixel for pixel,
# on an even size, grey and RGB, with and without nodata.
generator = numpy.random.default_rng(2)
for method in ('nearest', 'average', 'rms', 'mode'):
    for bands, values, nodata in ((1, 256, None), (3, 4, None), (1, 8, 3), (3, 256, 0)):
        checks += 1
        pixels = generator.integers(0, values, size=(bands, 300, 400)).astype(numpy.uint8)
        path = os.path.join(scratch, f'{method}-{bands}-{values}.tif')
        write_image(path, pixels, nodata=nodata)
        options = ['--resampling', method] + (['--nodata', str(nodata)] if nodata is not None else [])
        made = convert(path, *options)
        if made is None:
            continue
        differ = overview_differences(made, path, method)
        if differ is not None:
            failures.append(f'{method}, {bands} bands of {values} values, nodata {nodata}: '
                            f'{differ[1]} overview samples of band {differ[0]} differ from gdaladdo')

# RGBA by the mean, alpha 0 or 255: the colours are gdaladdo's, pixel for
# pixel. Alpha differs on purpose: Korvane keeps it as coverage, the mean of
# all four (a 2 x 2 half transparent is half transparent), where GDAL 3.6
# takes the mean of the shown pixels' alpha alone (opaque there), which
# widens what is shown at each level.
checks += 1
pixels = generator.integers(0, 256, size=(4, 300, 400)).astype(numpy.uint8)
pixels[3] = numpy.where(generator.random((300, 400)) < 0.4, 0, 255)
path = os.path.join(scratch, 'average-rgba.tif')
write_image(path, pixels, options=('ALPHA=YES',))
made = convert(path)
if made is not None:
    differ = overview_differences(made, path, 'average')
    alpha = made.GetRasterBand(4).GetOverview(0).ReadAsArray().astype(numpy.int64)
    coverage = (pixels[3].astype(numpy.int64).reshape(150, 2, 200, 2).sum(axis=(1, 3)) + 2) // 4
    if differ is not None and differ[0] != 4:  # alpha is the fourth band
        failures.append(f'average, RGBA: {differ[1]} overview samples of band {differ[0]} differ '
                        f'from gdaladdo')
    elif not (alpha == coverage).all():
        failures.append(f'average, RGBA: alpha is not the mean of the four in '
                        f'{int((alpha != coverage).sum())} overview pixels')

# Each kernel's first overview is gdaladdo's within 1 (sums of weighed
# samples rounded in other precision) on odd sizes, grey, RGB and 16 bits.
# With a mask (alpha, nodata), bilinear, cubicspline and gauss are too:
# GDAL 3.6's cubic and lanczos drop pixels to none there by a rule of its
# own, stricter than Korvane's where the mask is scattered (about two
# thirds of an RGBA image with a third transparent), so they are held to
# the definition (in the unit tests) and to gdaladdo's nodata area where
# it is not (below). Gauss keeps a value made from valid samples that is the
# nodata value as nodata, where Korvane makes it the next value up.
within_one = lambda ours, theirs: numpy.abs(ours.astype(numpy.int64) - theirs) <= 1
for method in ('bilinear', 'cubic', 'cubicspline', 'lanczos', 'gauss'):
    masked = method in ('bilinear', 'cubicspline', 'gauss')
    for bands, kind, gdal_type, nodata, options in (
            (1, numpy.uint8, gdal.GDT_Byte, None, ()), (3, numpy.uint8, gdal.GDT_Byte, None, ()),
            (1, numpy.uint16, gdal.GDT_UInt16, None, ()),
            (4, numpy.uint8, gdal.GDT_Byte, None, ('ALPHA=YES',)),
            (3, numpy.uint8, gdal.GDT_Byte, 5, ())):
        if (bands == 4 or nodata is not None) and not masked:
            continue
        checks += 1
        pixels = generator.integers(0, numpy.iinfo(kind).max + 1, size=(bands, 301, 407)).astype(kind)
        if bands == 4:
            pixels[3][generator.random((301, 407)) < 0.3] = 0
        if nodata is not None:
            pixels[generator.random(pixels.shape) < 0.2] = nodata
        path = os.path.join(scratch, f'{method}-{bands}-{kind.__name__}.tif')
        write_image(path, pixels, gdal_type, options, nodata)
        made = convert(path, '--resampling', method,
                       *(['--nodata', str(nodata)] if nodata is not None else []))
        if made is None:
            continue
        excused = within_one if nodata is None else (
            lambda ours, theirs: within_one(ours, theirs) | ((ours == nodata + 1) & (theirs == nodata)))
        differ = overview_differences(made, path, method, excused)
        if differ is not None:
            failures.append(f'{method}, {bands} bands of {kind.__name__}, nodata {nodata}: '
                            f'{differ[1]} overview samples of band {differ[0]} differ from gdaladdo '
                            f'by more than 1')

# Cubic and lanczos where nodata or alpha leaves few valid pixels: a pixel
# whose valid pixels carry less than half the kernel's weight on either
# axis is nodata (transparent), and a valid one stays within the range of
# the valid pixels it was made from. On an elevation model cut by a coast
# each level's nodata area is gdaladdo's within a point (where it had
# shrunk level by level), and no value leaves the input's range; where
# nodata is scattered over 80 % of a float32 raster, or alpha over 90 % of
# an RGBA one, no value leaves the range either, and nearly every overview
# pixel is nodata (gdaladdo: all).
def smooth_field(size, seed):
    spectrum = numpy.random.default_rng(seed).normal(size=(size, size)) * (1 + 0j)
    frequency = numpy.hypot(*numpy.meshgrid(numpy.fft.fftfreq(size), numpy.fft.fftfreq(size)))
    frequency[0, 0] = 1
    field = numpy.real(numpy.fft.ifft2(spectrum / frequency ** 1.7))
    return (field - field.min()) / (field.max() - field.min())


def levels_of(dataset):
    band = dataset.GetRasterBand(1)
    return [band.GetOverview(k).ReadAsArray() for k in range(band.GetOverviewCount())]


elevation = (0.25 + 3000 * smooth_field(1024, 3)).astype(numpy.float32)
elevation[smooth_field(1024, 4) < 0.4] = -32767
scattered = (generator.random((512, 512)) * 50).astype(numpy.float32)
scattered[generator.random(scattered.shape) < 0.8] = -9999
for method in ('cubic', 'lanczos'):
    for label, pixels, nodata in (('elevation', elevation, -32767), ('scattered', scattered, -9999)):
        checks += 1
        path = os.path.join(scratch, f'{method}-{label}.tif')
        write_image(path, pixels[None], gdal.GDT_Float32, nodata=nodata)
        made = convert(path, '--resampling', method, '--nodata', str(nodata))
        if made is None:
            continue
        valid = pixels[pixels != nodata]
        ours = levels_of(made)
        subprocess.run(['gdaladdo', '-q', '-r', method, path, '2', '4'], check=True)
        theirs = levels_of(gdal.Open(path))
        for level, (mine, peer) in enumerate(zip(ours, theirs), 1):
            values = mine[mine != nodata]
            if values.size and (values.min() < valid.min() or values.max() > valid.max()):
                failures.append(f'{method}, {label}, level {level}: values from {values.min()} to '
                                f'{values.max()}, the input from {valid.min()} to {valid.max()}')
            share, peer_share = (mine == nodata).mean(), (peer == nodata).mean()
            if (abs(share - peer_share) > 0.01 if label == 'elevation' else share < 0.9):
                failures.append(f'{method}, {label}, level {level}: {100 * share:.1f} % nodata, '
                                f'gdaladdo {100 * peer_share:.1f} %')
    checks += 1
    pixels = generator.integers(0, 256, size=(4, 512, 512)).astype(numpy.uint8)
    pixels[3] = numpy.where(generator.random((512, 512)) < 0.1, 255, 0)
    path = os.path.join(scratch, f'{method}-sparse-alpha.tif')
    write_image(path, pixels, options=('ALPHA=YES',))
    made = convert(path, '--resampling', method)
    if made is not None:
        overview = numpy.stack([made.GetRasterBand(b + 1).GetOverview(0).ReadAsArray()
                                for b in range(4)])
        shown = overview[3] > 0
        saturated = ((overview[:3] == 0) | (overview[:3] == 255))[:, shown].mean() if shown.any() else 0
        if saturated > 0.01 or shown.mean() > 0.1:
            failures.append(f'{method}, sparse alpha: {100 * shown.mean():.1f} % of the overview '
                            f'shown, {100 * saturated:.1f} % of its colours saturated')
    made = None

# Data rasters, through the converter with the sample type and bands as
# map options: GDAL reads the type, the nodata value and every sample as
# sent, and the first overview is gdaladdo's average (here without NaN,
# which GDAL 3.6 carries into its means; with nodata, where a mean of
# valid samples that is the nodata value stays valid here, as GDAL makes it
# only for 8 bits, so blocks where that happens are left out).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'examples'))
from convert_ppm import Converter  # noqa: E402  (the protocol, from its example controller)


def convert_data(path, pixels, samples, nodata):
    bands, height, width = pixels.shape
    environment = dict(os.environ, KORVANE_MAP_SAMPLES=samples, KORVANE_MAP_BANDS=str(bands))
    if nodata is not None:
        environment['KORVANE_MAP_NODATA'] = str(nodata)
    converter = Converter.__new__(Converter)
    converter.process = subprocess.Popen([os.path.join(os.path.dirname(run), 'korvane')],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         env=environment)
    converter.pending = b''
    converter.line()
    bits = bands * pixels.dtype.itemsize * 8
    converter.process.stdin.write(f'{path}\ndata\n\n{width} {height} {bits} 0\nBGR\n'.encode())
    converter.process.stdin.flush()
    converter.expect('OK(0)')
    rows = numpy.ascontiguousarray(pixels.transpose(1, 2, 0)).tobytes()
    converter.process.stdin.write(struct.pack('<i', len(rows)) + rows)
    converter.process.stdin.close()
    converter.expect('OK(2)')
    return converter.process.wait() == 0


for kind, gdal_type, samples, nodata in ((numpy.float32, gdal.GDT_Float32, 'float32', -9999),
                                         (numpy.int16, gdal.GDT_Int16, 'int16', -32768),
                                         (numpy.uint32, gdal.GDT_UInt32, 'uint32', None),
                                         (numpy.float64, gdal.GDT_Float64, 'float64', None)):
    checks += 1
    if numpy.issubdtype(kind, numpy.floating):
        pixels = (generator.integers(-8000, 8000, size=(2, 300, 400)) / 8).astype(kind)
    else:
        info = numpy.iinfo(kind)
        pixels = generator.integers(max(info.min, -2000), min(info.max, 2000),
                                    size=(2, 300, 400)).astype(kind)
    if nodata is not None:
        pixels[generator.random(pixels.shape) < 0.2] = nodata
    ours = os.path.join(scratch, f'data-{samples}.tif')
    try:
        made_ok = convert_data(ours, pixels, samples, nodata)
    except RuntimeError as error:
        failures.append(f'{samples}: the converter said {error}')
        continue
    if not made_ok:
        failures.append(f'{samples}: the converter failed')
        continue
    peer_path = os.path.join(scratch, f'data-{samples}-gdal.tif')
    write_image(peer_path, pixels, gdal_type, nodata=nodata)
    made = gdal.Open(ours)
    if made.GetRasterBand(1).DataType != gdal_type or made.RasterCount != 2:
        failures.append(f'{samples}: GDAL reads {made.RasterCount} bands of '
                        f'{gdal.GetDataTypeName(made.GetRasterBand(1).DataType)}')
        continue
    if (made.GetRasterBand(1).GetNoDataValue() if nodata is not None else None) != nodata:
        failures.append(f'{samples}: GDAL reads nodata {made.GetRasterBand(1).GetNoDataValue()}')
    elif overview_nodata(made) is not None:
        failures.append(f'{samples}: GDAL reads overview %d\'s nodata as %s' % overview_nodata(made))
    if not (made.ReadAsArray() == pixels).all():
        failures.append(f'{samples}: the main level is not what was sent')
    differ = overview_differences(
        made, peer_path, 'average',
        None if nodata is None else lambda ours, theirs: (ours == nodata + 1) & (theirs == nodata))
    if differ is not None:
        failures.append(f'{samples}: {differ[1]} overview samples of band {differ[0]} differ from '
                        f'gdaladdo')
    made = None

# korvane-run carries a GDAL data raster whole: a float32 elevation model
# (deflate, floating-point predictor, tiles) with its nodata, and a 6-band
# int16 scene, planar: the type, the bands and every sample, and the first
# average overview gdaladdo's.
for samples, gdal_type, kind, bands, options, nodata in (
        ('float32', gdal.GDT_Float32, numpy.float32, 1,
         ['COMPRESS=DEFLATE', 'PREDICTOR=3', 'TILED=YES'], -9999),
        ('int16', gdal.GDT_Int16, numpy.int16, 6, ['INTERLEAVE=BAND'], None)):
    checks += 1
    path = os.path.join(scratch, f'scene-{samples}.tif')
    pixels = (generator.integers(-4000, 4000, size=(bands, 300, 400)) / (8 if kind == numpy.float32
                                                                         else 1)).astype(kind)
    if nodata is not None:
        pixels[generator.random(pixels.shape) < 0.1] = nodata
    write_image(path, pixels, gdal_type, options, nodata,
                [f'band {band + 1} & <more>' for band in range(bands)] if bands > 1 else None)
    made = convert(path)
    if made is None:
        continue
    if (made.RasterCount, made.GetRasterBand(1).DataType) != (bands, gdal_type):
        failures.append(f'{samples}: the map has {made.RasterCount} bands of '
                        f'{gdal.GetDataTypeName(made.GetRasterBand(1).DataType)}')
    elif not (made.ReadAsArray().reshape(pixels.shape) == pixels).all():
        failures.append(f'{samples}: the map does not hold every sample')
    elif made.GetRasterBand(1).GetNoDataValue() != nodata:
        failures.append(f'{samples}: the map says nodata {made.GetRasterBand(1).GetNoDataValue()}')
    else:
        differ = overview_differences(made, path, 'average')
        if differ is not None:
            failures.append(f'{samples}: {differ[1]} overview samples of band {differ[0]} differ '
                            f'from gdaladdo')
    if bands > 1:
        named = [made.GetRasterBand(band + 1).GetDescription() for band in range(bands)]
        if named != [f'band {band + 1} & <more>' for band in range(bands)]:
            failures.append(f'{samples}: the bands are described as {named}')
        # -b takes each band's description with it.
        chosen = convert(path, '-b', '3', '-b', '1')
        if chosen is not None and [chosen.GetRasterBand(k).GetDescription() for k in (1, 2)] != [
                'band 3 & <more>', 'band 1 & <more>']:
            failures.append(f'{samples}: -b 3 -b 1 described the bands as '
                            f'{[chosen.GetRasterBand(k).GetDescription() for k in (1, 2)]}')
        chosen = None
    made = None

# With JPEG, GDAL reads each overview's mask as set where any pixel of its
# 2 x 2 is, whatever the method: faint alpha on a pixel in twenty, which
# the mean rounds to 0 and the least, mode and top-left hide.
faint = generator.integers(0, 256, size=(4, 300, 400)).astype(numpy.uint8)
faint[3] = numpy.where(generator.random((300, 400)) < 0.05, generator.integers(1, 4, (300, 400)), 0)
expected = (faint[3] != 0).reshape(150, 2, 200, 2).any(axis=(1, 3))
path = os.path.join(scratch, 'faint-alpha.tif')
write_image(path, faint, options=('ALPHA=YES',))
for method in ('average', 'nearest', 'min', 'mode'):
    checks += 1
    made = convert(path, '--compress', 'jpeg', '--resampling', method)
    if made is None:
        continue
    shown = made.GetRasterBand(1).GetMaskBand().GetOverview(0).ReadAsArray() != 0
    if (shown != expected).any():
        failures.append(f'JPEG, faint alpha, {method}: {int((shown != expected).sum())} pixels of '
                        f'the first overview\'s mask are not where any of their 2 x 2 is shown')
made = None

# The mask's tiles are the colours' size, whatever --blocksize says: GDAL
# reads the mask of every level of tiles of 512.
checks += 1
faint = generator.integers(0, 256, size=(4, 700, 1100)).astype(numpy.uint8)
faint[3] = numpy.where(generator.random((700, 1100)) < 0.05, 255, 0)
path = os.path.join(scratch, 'faint-alpha-512.tif')
write_image(path, faint, options=('ALPHA=YES',))
made = convert(path, '--compress', 'jpeg', '--blocksize', '512')
if made is not None:
    mask = made.GetRasterBand(1).GetMaskBand()
    expected = faint[3] != 0
    levels = [mask] + [mask.GetOverview(k) for k in range(mask.GetOverviewCount())]
    if len(levels) != 3 or mask.GetBlockSize() != [512, 512]:
        failures.append(f'JPEG, tiles of 512: a mask of {len(levels)} levels in tiles of '
                        f'{mask.GetBlockSize()}')
    for level, band in enumerate(levels):
        if level > 0:
            height, width = expected.shape
            expected = expected.reshape(height // 2, 2, width // 2, 2).any(axis=(1, 3))
        try:
            shown = band.ReadAsArray()
        except RuntimeError as error:
            failures.append(f'JPEG, tiles of 512: GDAL cannot read level {level}\'s mask: {error}')
            break
        if shown.shape != expected.shape or ((shown != 0) != expected).any():
            failures.append(f'JPEG, tiles of 512: GDAL reads level {level}\'s mask wrong')
            break
made = None

# LERC keeps NaN in a raster of several floating bands, NaN in every band
# of some pixels and in one band of others: GDAL reads every sample back,
# NaN where it was (each band in tiles of its own, as LERC codes NaN by a
# mask of pixels).
for kind, gdal_type in ((numpy.float32, gdal.GDT_Float32), (numpy.float64, gdal.GDT_Float64)):
    checks += 1
    pixels = (generator.random((3, 300, 400)) * 1000).astype(kind)
    pixels[:, generator.random((300, 400)) < 0.1] = numpy.nan
    pixels[1][generator.random((300, 400)) < 0.1] = numpy.nan
    path = os.path.join(scratch, f'lerc-nan-{kind.__name__}.tif')
    write_image(path, pixels, gdal_type)
    made = convert(path, '--compress', 'lerc', '--max-z-error', '0')
    if made is None:
        continue
    try:
        got = made.ReadAsArray()
    except RuntimeError as error:
        failures.append(f'LERC, {kind.__name__} with NaN: GDAL says {error}')
        continue
    if not ((got == pixels) | (numpy.isnan(got) & numpy.isnan(pixels))).all():
        failures.append(f'LERC, {kind.__name__} with NaN: GDAL reads other samples than sent')
made = None

# Statistics are GDAL's: a float32 nodata that float32 holds only rounded
# (0.1) is left out as GDAL leaves it out; with JPEG, alpha is a mask and
# no band, so there are figures for three bands, and GDAL opens the map
# without a word. rms of a signed type's least values is its largest, as
# gdaladdo makes it.
checks += 1
pixels = (generator.integers(0, 4000, size=(1, 200, 300)) / 10).astype(numpy.float32)
pixels[generator.random(pixels.shape) < 0.3] = numpy.float32(0.1)
path = os.path.join(scratch, 'stats-float32.tif')
write_image(path, pixels, gdal.GDT_Float32, nodata=0.1)
made = convert(path, '--stats', '--nodata', '0.1')
if made is not None:
    ours = made.GetRasterBand(1).GetMetadata()
    valid = pixels[pixels != numpy.float32(0.1)].astype(numpy.float64)
    peer = gdal.Open(path)  # held: a band outliving its dataset crashes the bindings
    theirs = peer.GetRasterBand(1).ComputeStatistics(False)
    for key, value in zip(('MINIMUM', 'MAXIMUM', 'MEAN', 'STDDEV'), theirs):
        if abs(float(ours.get('STATISTICS_' + key, 'nan')) - value) > 1e-6 * max(1, abs(value)):
            failures.append(f'float32 with nodata 0.1: STATISTICS_{key} is '
                            f'{ours.get("STATISTICS_" + key)}, GDAL computes {value}')
checks += 1
pixels = generator.integers(0, 256, size=(4, 100, 120)).astype(numpy.uint8)
path = os.path.join(scratch, 'stats-jpeg-alpha.tif')
write_image(path, pixels, options=('ALPHA=YES',))
if convert(path, '--stats', '--compress', 'jpeg') is not None:
    heard = subprocess.run(['gdalinfo', path + '.map.tif'], capture_output=True, text=True)
    if heard.stderr or 'Band 4' in heard.stdout:
        failures.append(f'JPEG with alpha and statistics: gdalinfo says {heard.stderr.strip()}')
checks += 1
pixels = numpy.full((1, 300, 400), -32768, numpy.int16)
path = os.path.join(scratch, 'rms-int16.tif')
write_image(path, pixels, gdal.GDT_Int16)
made = convert(path, '--resampling', 'rms')
if made is not None:
    differ = overview_differences(made, path, 'rms')
    if differ is not None:
        failures.append(f'rms of int16 -32768: {differ[1]} overview samples differ from gdaladdo')
made = None

# GDAL's metadata tag with an item left open before a band's description:
# items do not nest, so the open one runs to the next item's end and takes
# the description in, which GDAL (reading nothing of a tag it cannot
# parse) does not show either.
checks += 1
path = os.path.join(scratch, 'open-item.tif')
if os.path.exists(path):
    os.remove(path)  # GDAL would read the tag it cannot parse before writing over it
write_image(path, numpy.zeros((2, 10, 10), numpy.uint8), descriptions=['first', 'second'])
subprocess.run(['tiffset', '-s', '42112',
                '<GDALMetadata>\n  <Item name="A" sample="0">\n  <Item name="DESCRIPTION" '
                'sample="1" role="description">second</Item>\n</GDALMetadata>\n', path],
               check=True, capture_output=True)
made = convert(path)
if made is not None:
    ours = [made.GetRasterBand(k).GetDescription() for k in (1, 2)]
    given = gdal.Open(path)
    theirs = [given.GetRasterBand(k).GetDescription() for k in (1, 2)]
    if ours != theirs:
        failures.append(f'an item left open: the bands are described as {ours}, GDAL {theirs}')
made = given = None

# A float32 nodata at the type's ends, as an input's tag or given: GDAL
# reads the map's nodata as it reads the input's (or as gdal_translate
# -a_nodata sets it), and the overview and statistics leave it out as
# gdaladdo and GDAL's statistics do. NaN as nodata is only read back: GDAL
# 3.6 carries NaN into its means.
lowest = float(numpy.finfo(numpy.float32).min)
for label, tagged, given, value in (
        ('the lowest float32 as GDAL writes it', lowest, None, lowest),
        ('a text that rounds to the lowest', -3.4028235e38, None, lowest),
        ('inf', float('inf'), None, float('inf')), ('-inf', float('-inf'), None, float('-inf')),
        ('nan', float('nan'), None, float('nan')),
        ('--nodata -3.4028235e+38', None, '-3.4028235e+38', lowest),
        ('--nodata inf', None, 'inf', float('inf'))):
    checks += 1
    pixels = (generator.integers(0, 500, size=(1, 300, 400)) / 10).astype(numpy.float32)
    pixels[generator.random(pixels.shape) < 0.6] = numpy.float32(value)
    path = os.path.join(scratch, f'float32-nodata-{len(label)}-{value}.tif')
    write_image(path, pixels, gdal.GDT_Float32, nodata=tagged)
    peer_path = path
    if given is not None:
        peer_path = path[:-4] + '-gdal.tif'
        subprocess.run(['gdal_translate', '-q', '-a_nodata', given, path, peer_path], check=True,
                       capture_output=True)  # its word that it rounded the value
    made = convert(path, '--stats', *(['--nodata', given] if given is not None else []))
    if made is None:
        continue
    peer = gdal.Open(peer_path)
    ours, theirs = (d.GetRasterBand(1).GetNoDataValue() for d in (made, peer))
    if ours is None or not (ours == theirs or (numpy.isnan(ours) and numpy.isnan(theirs))):
        failures.append(f'float32 nodata, {label}: GDAL reads the map\'s as {ours}, '
                        f'the input\'s as {theirs}')
        continue
    if overview_nodata(made) is not None:
        failures.append(f'float32 nodata, {label}: GDAL reads overview %d\'s as %s' %
                        overview_nodata(made))
    if numpy.isnan(value):
        continue
    mean = float(made.GetRasterBand(1).GetMetadataItem('STATISTICS_MEAN') or 'nan')
    expected = peer.GetRasterBand(1).ComputeStatistics(False)[2]
    if not abs(mean - expected) <= 1e-6 * abs(expected):
        failures.append(f'float32 nodata, {label}: the mean is {mean}, GDAL computes {expected}')
    peer = None
    differ = overview_differences(made, peer_path, 'average')
    if differ is not None:
        failures.append(f'float32 nodata, {label}: {differ[1]} overview samples differ from '
                        f'gdaladdo')
    made = None

# TIFFs whose bands GDAL reads with colours, descriptions or values that a
# map must keep: GDAL reads from the map the same values, type, colour
# interpretation and description of every band as from the input. RGB and
# an extra sample stay RGB (not grey and three of no meaning), GDAL's own
# colours (Blue, Green, Red) and pictures' and multi-line descriptions are
# kept, samples below 8 bits are their values, a missing photometric is
# min-is-black and floating samples where 0 is white are their values.
def gtiff(path, bands, gdal_type, options=(), colours=None, descriptions=None, table=None):
    image = gdal.GetDriverByName('GTiff').Create(path, 37, 21, bands, gdal_type, list(options))
    bits = int(next((o[6:] for o in options if o.startswith('NBITS=')), 0)) or \
        gdal.GetDataTypeSize(gdal_type)
    most = (1 << min(bits, 16)) - 1
    for band in range(bands):
        values = generator.integers(0, most + 1, size=(21, 37))
        image.GetRasterBand(band + 1).WriteArray(values)
        if colours is not None:
            image.GetRasterBand(band + 1).SetColorInterpretation(colours[band])
        if descriptions is not None:
            image.GetRasterBand(band + 1).SetDescription(descriptions[band])
    if table is not None:
        image.GetRasterBand(1).SetColorTable(table)
    image = None


def looks(image):
    return [(gdal.GetDataTypeName(image.GetRasterBand(k).DataType),
             gdal.GetColorInterpretationName(image.GetRasterBand(k).GetColorInterpretation()),
             image.GetRasterBand(k).GetDescription()) for k in range(1, image.RasterCount + 1)]


def entries(image):
    table = image.GetRasterBand(1).GetColorTable()
    return table and [table.GetColorEntry(k) for k in range(table.GetCount())]


palette = gdal.ColorTable()
for entry in range(256):
    palette.SetColorEntry(entry, (entry, 255 - entry, entry // 2, 255))
band_cases = [
    ('rgb-and-band-8', lambda p: gtiff(p, 4, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'])),
    ('rgb-and-band-16', lambda p: gtiff(p, 4, gdal.GDT_UInt16, ['PHOTOMETRIC=RGB'])),
    ('blue-green-red', lambda p: gtiff(p, 3, gdal.GDT_UInt16, (), [gdal.GCI_BlueBand,
                                       gdal.GCI_GreenBand, gdal.GCI_RedBand],
                                       ['blue', 'green', 'red'])),
    ('rgb-described', lambda p: gtiff(p, 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'], None,
                                      ['red', 'green', 'blue'])),
    ('palette-described', lambda p: gtiff(p, 1, gdal.GDT_Byte, (), None, ['Layer_1'], palette)),
    ('multi-line', lambda p: gtiff(p, 2, gdal.GDT_Float32, (), None,
                                   ['first line\nsecond & <third>', 'one\n\ttwo'])),
    ('rgb-multi-line', lambda p: gtiff(p, 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'], None,
                                       ['red\nof the sky', 'green', 'blue'])),
    ('grey-1-bit-and-band', lambda p: gtiff(p, 2, gdal.GDT_Byte, ['NBITS=1'])),
    ('rgb-2-bit', lambda p: gtiff(p, 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB', 'NBITS=2'])),
    ('rgb-4-bit-planar', lambda p: gtiff(p, 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB', 'NBITS=4',
                                                               'INTERLEAVE=BAND'])),
    ('float-min-is-white', lambda p: gtiff(p, 1, gdal.GDT_Float32, ['PHOTOMETRIC=MINISWHITE'])),
    # Pictures whose colours GDAL's metadata names: one band of RGB taken
    # out (gdal_translate -b 1 keeps it red), 16-bit grey taken as blue.
    ('grey-as-red', lambda p: gtiff(p, 1, gdal.GDT_Byte, (), [gdal.GCI_RedBand])),
    ('grey-16-as-blue', lambda p: gtiff(p, 1, gdal.GDT_UInt16, (), [gdal.GCI_BlueBand])),
    # Colours no TIFF tag says, each kept where GDAL reads it, alpha too.
    ('hue-black-luma', lambda p: gtiff(p, 3, gdal.GDT_Byte, (), [
        gdal.GCI_HueBand, gdal.GCI_BlackBand, gdal.GCI_YCbCr_YBand])),
    ('int16-rgba', lambda p: gtiff(p, 4, gdal.GDT_Int16, (), [
        gdal.GCI_RedBand, gdal.GCI_GreenBand, gdal.GCI_BlueBand, gdal.GCI_AlphaBand])),
    # A pixel of 1 bit and no photometric: 0, black.
    ('no-photometric-1-bit', lambda p: hand_tiff(p, [
        (256, 4, [1]), (257, 4, [1]), (258, 3, [1]), (259, 3, [1]), (273, 4, [8]),
        (277, 3, [1]), (278, 4, [1]), (279, 4, [1])], bytes(1))),
    ('no-photometric-float', lambda p: hand_tiff(p, [
        (256, 4, [2]), (257, 4, [2]), (258, 3, [32]), (259, 3, [1]), (273, 4, [8]),
        (277, 3, [1]), (278, 4, [2]), (279, 4, [16]), (339, 3, [3])],
        struct.pack('<4f', 1.5, -2, 0, 7))),
    # RGB and a fourth sample no ExtraSamples tag counts.
    ('rgb-uncounted-sample', lambda p: hand_tiff(p, [
        (256, 4, [4]), (257, 4, [2]), (258, 3, [8, 8, 8, 8]), (259, 3, [1]), (262, 3, [2]),
        (273, 4, [8]), (277, 3, [4]), (278, 4, [2]), (279, 4, [32])], bytes(range(0, 256, 8)))),
]
for name, make in band_cases:
    checks += 1
    path = os.path.join(scratch, f'bands-{name}.tif')
    make(path)
    made = convert(path)
    if made is None:
        continue
    given = gdal.Open(path)
    if looks(made) != looks(given):
        failures.append(f'{name}: GDAL reads the map\'s bands as {looks(made)}, the input\'s as '
                        f'{looks(given)}')
    elif not numpy.array_equal(made.ReadAsArray(), given.ReadAsArray()):
        failures.append(f'{name}: the map\'s values are not the input\'s')
    elif entries(made) != entries(given):
        failures.append(f'{name}: the map\'s palette is {entries(made)[:4]}..., the input\'s '
                        f'{entries(given)[:4]}...')
    made = None

# -b takes each band's colour with it: GDAL's Blue, Green, Red taken 3, 2,
# 1 make an RGB map.
checks += 1
made = convert(os.path.join(scratch, 'bands-blue-green-red.tif'), '-b', '3', '-b', '2', '-b', '1')
if made is not None:
    named = [gdal.GetColorInterpretationName(made.GetRasterBand(k).GetColorInterpretation())
             for k in (1, 2, 3)]
    tags = subprocess.run(['tiffinfo', made.GetDescription()], capture_output=True,
                          text=True).stdout
    if named != ['Red', 'Green', 'Blue'] or 'Photometric Interpretation: RGB' not in tags:
        failures.append(f'-b 3 -b 2 -b 1 of Blue, Green, Red: the bands are {named}')
made = None

# With JPEG, RGBA's alpha is the map's mask: the colours keep their
# descriptions, alpha's has no band to go to.
checks += 1
path = os.path.join(scratch, 'bands-rgba-described.tif')
gtiff(path, 4, gdal.GDT_Byte, ['PHOTOMETRIC=RGB', 'ALPHA=YES'], None, ['r', 'g', 'b', 'a'])
made = convert(path, '--compress', 'jpeg')
if made is not None and [made.GetRasterBand(k).GetDescription() for k in (1, 2, 3)] != [
        'r', 'g', 'b']:
    failures.append('RGBA described, as JPEG: the bands are described as '
                    f'{[made.GetRasterBand(k).GetDescription() for k in (1, 2, 3)]}')
made = None

# TIFF layouts GDAL reads without a word of loss, larger than a strip, a
# tile or a row of them: the map holds every sample as GDAL reads it.
# Sparse files (strips and tiles GDAL leaves out where all is nodata, or 0,
# read as that); a RowsPerStrip past the image over planes whose byte counts
# are their first strip's (Pillow's tiff_overflow_rows_per_strip.tif: rows
# read from where each plane's strip starts); tiles whose last row stores
# only the rows inside the image; JPEG strips of which the last is coded a
# row taller than the image has left.
def set_tag(path, tag, value):
    """Sets a tag of one SHORT or LONG in the first directory, as a LONG."""
    import struct
    with open(path, 'rb') as file:
        data = bytearray(file.read())
    at = struct.unpack_from('<I', data, 4)[0]
    for k in range(struct.unpack_from('<H', data, at)[0]):
        entry = at + 2 + 12 * k
        if struct.unpack_from('<H', data, entry)[0] == tag:
            struct.pack_into('<HHII', data, entry, tag, 4, 1, value)
    with open(path, 'wb') as file:
        file.write(bytes(data))


def gdal_copy(path, pixels, gdal_type, options, nodata=None):
    bands, height, width = pixels.shape
    image = gdal.GetDriverByName('MEM').Create('', width, height, bands, gdal_type)
    for band in range(bands):
        image.GetRasterBand(band + 1).WriteArray(pixels[band])
        if nodata is not None:
            image.GetRasterBand(band + 1).SetNoDataValue(nodata)
    gdal.GetDriverByName('GTiff').CreateCopy(path, image, options=list(options))


def short_last_tiles(path, pixels, compression):
    """A 1-band byte TIFF of 128 x 128 tiles, the last row of them holding
    only the rows inside the image, PackBits (literal runs) or deflate."""
    import zlib
    height, width = pixels.shape
    tiles, counts, data = [], [], b''
    for top in range(0, height, 128):
        for left in range(0, width, 128):
            block = numpy.zeros((min(128, height - top), 128), numpy.uint8)
            block[:, :min(128, width - left)] = pixels[top:top + 128, left:left + 128]
            coded = (b''.join(b'\x7f' + row.tobytes() for row in block) if compression == 32773
                     else zlib.compress(block.tobytes()))
            tiles.append(8 + len(data))
            counts.append(len(coded))
            data += coded
    hand_tiff(path, [(256, 4, [width]), (257, 4, [height]), (258, 3, [8]), (259, 3, [compression]),
                     (262, 3, [1]), (277, 3, [1]), (322, 4, [128]), (323, 4, [128]),
                     (324, 4, tiles), (325, 4, counts)], data)


def partly_written(path):
    """A sparse float32 TIFF of 256 x 256 tiles, nodata -1, of which GDAL
    was given only a block across two tiles of one row."""
    image = gdal.GetDriverByName('GTiff').Create(path, 3000, 700, 1, gdal.GDT_Float32,
                                                 ['SPARSE_OK=TRUE', 'TILED=YES', 'COMPRESS=LZW'])
    image.GetRasterBand(1).SetNoDataValue(-1)
    image.GetRasterBand(1).WriteArray(layouts[0, :100, :300].astype(numpy.float32), 1200, 300)
    image = None


def with_tag(path, make, tag, value):
    make(path)
    set_tag(path, tag, value)


layouts = generator.integers(0, 250, size=(3, 500, 600)).astype(numpy.uint8)
elevations = (layouts[0].astype(numpy.float32) * 3.25)[None]
elevations[0, :300] = -9999
greys = layouts[:1].copy()
greys[0, 100:300] = 0
planes = layouts.copy()
planes[2, :250] = 7
counts16 = layouts[:1].astype(numpy.uint16) * 200
counts16[0, 128:384, :256] = 1000
bits = (layouts[:1] > 128).astype(numpy.uint8)
bits[0, :256] = 0
rows, cols = numpy.mgrid[0:37, 0:300]
smooth = numpy.stack([127 + 100 * numpy.sin(cols / (9.0 + b)) * numpy.cos(rows / 7.0)
                      for b in range(3)]).astype(numpy.uint8)
LAYOUTS = (
    ('sparse float32 tiles, nodata -9999', lambda path: gdal_copy(
        path, elevations, gdal.GDT_Float32, ['SPARSE_OK=TRUE', 'TILED=YES', 'COMPRESS=DEFLATE'],
        -9999)),
    ('sparse grey strips, no nodata', lambda path: gdal_copy(
        path, greys, gdal.GDT_Byte, ['SPARSE_OK=TRUE', 'BLOCKYSIZE=16', 'COMPRESS=LZW'])),
    ('sparse planar RGB strips, nodata 7', lambda path: gdal_copy(
        path, planes, gdal.GDT_Byte, ['SPARSE_OK=TRUE', 'BLOCKYSIZE=16', 'INTERLEAVE=BAND'], 7)),
    ('sparse 16-bit tiles, nodata 1000', lambda path: gdal_copy(
        path, counts16, gdal.GDT_UInt16, ['SPARSE_OK=TRUE', 'TILED=YES', 'BLOCKXSIZE=128',
                                          'BLOCKYSIZE=128', 'COMPRESS=ZSTD'], 1000)),
    ('sparse planar RGB tiles, nodata 7', lambda path: gdal_copy(
        path, planes, gdal.GDT_Byte, ['SPARSE_OK=TRUE', 'TILED=YES', 'BLOCKXSIZE=128',
                                      'BLOCKYSIZE=128', 'INTERLEAVE=BAND'], 7)),
    ('sparse float32 tiles, partly written', lambda path: partly_written(path)),
    ('sparse 1-bit tiles 300 wide', lambda path: gdal_copy(
        path, bits[:, :, :300], gdal.GDT_Byte, ['SPARSE_OK=TRUE', 'NBITS=1', 'TILED=YES',
                                                'BLOCKXSIZE=128', 'BLOCKYSIZE=128'])),
    ('RowsPerStrip past the image, planar', lambda path: with_tag(
        path, lambda at: gdal_copy(at, layouts, gdal.GDT_Byte,
                                   ['BLOCKYSIZE=16', 'INTERLEAVE=BAND']), 278, 0x80000001)),
    ('PackBits tiles, the last row short', lambda path: short_last_tiles(path, layouts[0, :200, :300],
                                                                         32773)),
    ('deflate tiles, the last row short', lambda path: short_last_tiles(path, layouts[1, :200], 8)),
    ('JPEG strips, the last a row taller', lambda path: with_tag(
        path, lambda at: gdal_copy(at, smooth, gdal.GDT_Byte,
                                   ['COMPRESS=JPEG', 'BLOCKYSIZE=16', 'PHOTOMETRIC=YCBCR']),
        257, 36)),
)
for label, make in LAYOUTS:
    checks += 1
    path = os.path.join(scratch, 'layout-' + label.split(',')[0].replace(' ', '-') + '.tif')
    make(path)
    made = convert(path)
    if made is None:
        continue
    gdal.PushErrorHandler('CPLQuietErrorHandler')  # libtiff's word on the taller JPEG strip
    given = gdal.Open(path).ReadAsArray()
    gdal.PopErrorHandler()
    if not numpy.array_equal(made.ReadAsArray(), given):
        failures.append(f'{label}: the map does not hold what GDAL reads')
    made = None

# LERC codes a tile of one value, or of none valid, in some 70 bytes
# whatever its size, and one of a few valid pixels among NaN hardly more:
# far past the 65536 bytes a stored byte of codecs of no known bound. GDAL's
# own such files are read as GDAL reads them: a tile whose rows are alike is
# kept as one row, and beyond the bound a row of tiles may hold 64 MiB (four
# 2048 x 2048 float32 tiles); a fifth is refused, naming what it declares.
def lerc(path, width, height, tile, gdal_type, compression, fill=None, pixels=None):
    image = gdal.GetDriverByName('GTiff').Create(
        path, width, height, 1, gdal_type,
        ['TILED=YES', f'BLOCKXSIZE={tile}', f'BLOCKYSIZE={tile}', f'COMPRESS={compression}'])
    if fill is not None:
        image.GetRasterBand(1).Fill(fill)
    else:
        image.GetRasterBand(1).SetNoDataValue(float('nan'))
        image.GetRasterBand(1).WriteArray(pixels)
    image = None


def scattered(width, count):
    """2048 rows of NaN, `count` valid pixels in each 2048 x 2048 tile."""
    pixels = numpy.full((2048, width), numpy.nan, numpy.float32)
    for k in range(width // 2048):
        pixels[(k * 37) % 2048, k * 2048 + (k * 101) % 2048] = k - 2.5
        pixels[2000, k * 2048:k * 2048 + count - 1] = k + 0.25
    return pixels


LERC_FILES = (
    ('float32 2048 x 2048 tiles of 12.5', lambda path: lerc(
        path, 4096, 4096, 2048, gdal.GDT_Float32, 'LERC', 12.5)),
    ('a float64 1024 x 1024 tile of -3.75', lambda path: lerc(
        path, 1024, 1024, 1024, gdal.GDT_Float64, 'LERC', -3.75)),
    ('ten uint16 2048 x 2048 tiles of 1000 in a row, LERC_DEFLATE', lambda path: lerc(
        path, 20480, 2048, 2048, gdal.GDT_UInt16, 'LERC_DEFLATE', 1000)),
    ('float32 tiles of NaN', lambda path: lerc(
        path, 4096, 2048, 2048, gdal.GDT_Float32, 'LERC', float('nan'))),
    ('four float32 tiles of a few valid pixels, LERC_ZSTD', lambda path: lerc(
        path, 8192, 2048, 2048, gdal.GDT_Float32, 'LERC_ZSTD', pixels=scattered(8192, 3))),
)
for label, make in LERC_FILES:
    checks += 1
    path = os.path.join(scratch, 'lerc-' + label.split(' ')[0] + '-' + str(checks) + '.tif')
    make(path)
    made = convert(path)
    if made is None:
        continue
    if not numpy.array_equal(made.ReadAsArray(), gdal.Open(path).ReadAsArray(), equal_nan=True):
        failures.append(f'LERC, {label}: the map does not hold what GDAL reads')
    made = None
checks += 1
path = os.path.join(scratch, 'lerc-five-sparse-tiles.tif')
lerc(path, 10240, 2048, 2048, gdal.GDT_Float32, 'LERC', pixels=scattered(10240, 3))
refusal = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True, text=True)
given = gdal.Open(path)
stored = given.GetRasterBand(1).GetMetadataItem('BLOCK_SIZE_4_0', 'TIFF')
given = None
expected = (f"korvane-run: error: cannot read '{path}': the TIFF's tile 4 declares 16777216 bytes "
            f"of pixels in {stored} stored bytes, more than korvane-run decodes of a compression "
            "without a known bound (65536 times the stored bytes, or 67108864 bytes in a row of "
            "tiles)\n")
if refusal.returncode != 1 or refusal.stderr + refusal.stdout != expected:
    failures.append(f'LERC, five tiles of a few valid pixels in a row: {refusal.returncode}, '
                    f'{refusal.stdout}{refusal.stderr}')

# Each band's scale and offset as given, so GDAL reads heights, not counts.
SCALINGS = (
    ('an int16 DEM of decimetres above -100 m', gdal.GDT_Int16, 1, ['0.1', '-100']),
    ('a two-band float32 raster scaled only', gdal.GDT_Float32, 2, ['2.5e-05', None]),
    ('a byte raster offset only', gdal.GDT_Byte, 1, [None, '-0.125']),
)
for label, gdal_type, bands, (scale, offset) in SCALINGS:
    checks += 1
    path = os.path.join(scratch, f'scaled-{checks}.tif')
    write_image(path, (numpy.arange(bands * 40 * 30) % 250).reshape(bands, 30, 40), gdal_type)
    flags = (['--a-scale', scale] if scale else []) + (['--a-offset', offset] if offset else [])
    made = convert(path, *flags)
    if made is None:
        continue
    for band in range(1, bands + 1):
        read = made.GetRasterBand(band)
        got = (read.GetScale(), read.GetOffset())
        want = (float(scale) if scale else 1.0, float(offset) if offset else 0.0)
        if got != want:
            failures.append(f'scale and offset, {label}: GDAL reads band {band} as {got}, '
                            f'not {want}')
    made = None

# gdal_translate's spellings: -a_srs, -a_ullr and -a_nodata, none too,
# which leaves the input's nodata out; each map read as gdal_translate's.
SPELLINGS = (
    ('--a-srs and --a-ullr', ['--a-srs', 'EPSG:32633', '--a-ullr', '500000', '4000400', '500400',
                              '4000000'],
     ['-a_srs', 'EPSG:32633', '-a_ullr', '500000', '4000400', '500400', '4000000']),
    ('--a-nodata none', ['--a-nodata', 'none'], ['-a_nodata', 'none']),
    ('--a-nodata 7', ['--a-nodata', '7'], ['-a_nodata', '7']),
    # The command line's over the environment's, which says none alike.
    ('--a-nodata none over KORVANE_MAP_NODATA=7', ['--a-nodata', 'none'], ['-a_nodata', 'none'],
     {'KORVANE_MAP_NODATA': '7'}),
    ('KORVANE_MAP_NODATA=None', [], ['-a_nodata', 'none'], {'KORVANE_MAP_NODATA': 'None'}),
)
for label, flags, gdal_flags, *environment in SPELLINGS:
    checks += 1
    path = os.path.join(scratch, f'spelling-{checks}.tif')
    write_image(path, (numpy.arange(3 * 40 * 30) % 200).reshape(3, 30, 40).astype(numpy.uint8),
                nodata=0)
    result = subprocess.run([run, '-q', *flags, path, path + '.map.tif'], capture_output=True,
                            text=True, env={**os.environ, **(environment[0] if environment else {})})
    if result.returncode != 0:
        failures.append(f'{label}: korvane-run failed: {result.stdout}{result.stderr}')
        continue
    made = gdal.Open(path + '.map.tif')
    peer = gdal.Translate(path + '.gdal.tif', path, options=gdal_flags)
    got = (made.GetGeoTransform(), made.GetRasterBand(1).GetNoDataValue(),
           made.GetSpatialRef().IsSame(peer.GetSpatialRef()) if peer.GetSpatialRef() else
           made.GetSpatialRef() is None)
    want = (peer.GetGeoTransform(), peer.GetRasterBand(1).GetNoDataValue(), True)
    if got != want:
        failures.append(f'{label}: GDAL reads the map as {got}, gdal_translate\'s as {want}')
    made = peer = None

# --overviews as GDAL's COG driver's OVERVIEW_COUNT and OVERVIEWS=NONE:
# as many levels, a count past the default halving on below a tile. Each
# level is half the one before rounded up, as gdaladdo's, where GDAL 3.6's
# COG driver rounds down (1001 x 701 makes 501 x 351, not 500 x 350).
path = os.path.join(scratch, 'overview-counts.tif')
write_image(path, (numpy.arange(1001 * 701) % 251).reshape(1, 701, 1001).astype(numpy.uint8))
for flags, cog_options in (([], []), (['--overviews', '1'], ['OVERVIEW_COUNT=1']),
                           (['--overviews', '6'], ['OVERVIEW_COUNT=6']),
                           (['--overviews', 'none'], ['OVERVIEWS=NONE'])):
    checks += 1
    made = convert(path, *flags)
    if made is None:
        continue
    peer = gdal.Translate(path + '.cog.tif', path, format='COG',
                          creationOptions=cog_options + ['BLOCKSIZE=256'])

    def sizes(dataset):
        band = dataset.GetRasterBand(1)
        return [(band.GetOverview(k).XSize, band.GetOverview(k).YSize)
                for k in range(band.GetOverviewCount())]

    ours, theirs = sizes(made), sizes(peer)
    if len(ours) != len(theirs) or any(
            abs(a - b) > 1 for mine, cog in zip(ours, theirs) for a, b in zip(mine, cog)):
        failures.append(f'{flags or "no --overviews"}: the map has overviews {ours}, '
                        f'GDAL\'s COG driver {theirs}')
    made = peer = None
# The levels past a tile's size hold pixels too: by nearest, the top-left
# pixel of each 32 x 32 at the fifth.
checks += 1
made = convert(path, '--overviews', '6', '--resampling', 'nearest')
if made is not None:
    fifth = made.GetRasterBand(1).GetOverview(4).ReadAsArray()
    if not numpy.array_equal(fifth, gdal.Open(path).ReadAsArray()[::32, ::32]):
        failures.append('--overviews 6: the fifth overview is not every 32nd pixel by nearest')
made = None
# GDAL's items of the default domain, the dataset's and each band's, are
# the map's as GDAL reads them, --mo adding an item or replacing one of the
# same key; a band's items follow it through -b; the STATISTICS_* given
# stay unless --stats computes new ones, which are GDAL's. Items of other
# domains are not carried: they are some writer's own.
def itemised(path, bands, gdal_type, options=()):
    image = gdal.GetDriverByName('GTiff').Create(path, 30, 20, bands, gdal_type, list(options))
    image.SetMetadata({'SENSOR': 'Sentinel <2> & "B"', 'AREA': 'north'})
    image.SetMetadataItem('PRIVATE', 'x', 'SOMEONES_DOMAIN')
    for band in range(1, bands + 1):
        made = image.GetRasterBand(band)
        made.WriteArray((numpy.arange(600).reshape(20, 30) * band % 200).astype(numpy.uint8))
        made.SetMetadata({'WAVELENGTH': str(600 + band), 'STATISTICS_MINIMUM': '-7',
                          'STATISTICS_MAXIMUM': '900', 'STATISTICS_MEAN': '3.5',
                          'STATISTICS_STDDEV': '1.25'})
    image = made = None
    if os.path.exists(path + '.aux.xml'):
        failures.append(f'{path}: GDAL kept the items beside the file, not in it')


def statistics_of(path, band):
    peer = gdal.Open(path)
    figures = peer.GetRasterBand(band).ComputeStatistics(False)
    return dict(zip(('STATISTICS_MINIMUM', 'STATISTICS_MAXIMUM', 'STATISTICS_MEAN',
                     'STATISTICS_STDDEV'), figures))


ITEMISED = (
    ('an int16 raster of two bands', 2, gdal.GDT_Int16, (), []),
    ('an RGB picture', 3, gdal.GDT_Byte, ('PHOTOMETRIC=RGB',), []),
    ('--mo replacing one and adding one', 2, gdal.GDT_Int16, (),
     ['--mo', 'SENSOR=other', '--mo', 'NEW=1']),
    # GDAL's keys are of any case: the input's SENSOR is replaced.
    ('--mo replacing one in another case', 2, gdal.GDT_Int16, (), ['--mo', 'sensor=other']),
    ('band 2 then band 1 taken', 2, gdal.GDT_Int16, (), ['-b', '2', '-b', '1']),
    ('--stats', 2, gdal.GDT_Int16, (), ['--stats']),
    ('a window, whose statistics the input\'s are not', 2, gdal.GDT_Int16, (),
     ['--srcwin', '1', '1', '10', '10']),
)
for label, bands, gdal_type, creation, flags in ITEMISED:
    checks += 1
    path = os.path.join(scratch, f'itemised-{checks}.tif')
    itemised(path, bands, gdal_type, creation)
    made = convert(path, *flags)
    if made is None:
        continue
    given = gdal.Open(path)
    want = given.GetMetadata()
    for k in range(0, len(flags), 2):
        if flags[k] == '--mo':
            key, value = flags[k + 1].split('=', 1)
            want = {old: kept for old, kept in want.items() if old.upper() != key.upper()}
            want[key] = value
    # TIFFTAG_* are the map's own tags (its maker, time and title), as GDAL
    # shows them.
    got = {key: value for key, value in made.GetMetadata().items()
           if not key.startswith('TIFFTAG_')}
    if got != want:
        failures.append(f'items, {label}: GDAL reads the map\'s as {got}, not {want}')
    if made.GetMetadata('SOMEONES_DOMAIN'):
        failures.append(f'items, {label}: another domain\'s items were carried')
    order = [int(flags[k + 1]) for k in range(0, len(flags) - 1) if flags[k] == '-b']
    for band, source in enumerate(order or range(1, bands + 1), 1):
        want = given.GetRasterBand(source).GetMetadata()
        if '--stats' in flags:
            want.update(statistics_of(path, source))
        if '--srcwin' in flags:
            want = {key: value for key, value in want.items()
                    if not key.startswith('STATISTICS_')}
        got = made.GetRasterBand(band).GetMetadata()
        if set(got) != set(want) or any(
                got[key] != want[key] if not key.startswith('STATISTICS_') else
                abs(float(got[key]) - float(want[key])) > 1e-9 for key in want):
            failures.append(f'items, {label}: GDAL reads band {band}\'s as {got}, not {want}')
    # GDAL reads the last of a band's items of one name: each is there once.
    stored = first_directory_tag(path + '.map.tif', 42112).decode()
    means = stored.count('"STATISTICS_MEAN" sample="0"')
    if means != (0 if '--srcwin' in flags else 1):
        failures.append(f'items, {label}: band 1\'s mean is stored {means} times')
    sensors = stored.upper().count('NAME="SENSOR"')
    if sensors != 1:
        failures.append(f'items, {label}: SENSOR is stored {sensors} times')
    made = given = None

# Pixels as points (AREA_OR_POINT=Point) as gdal_translate -of COG keeps
# them: the keys say so, the tie point, matrix or control points name the
# first pixel's centre, and GDAL reads the item, placement and points of
# the map as of GDAL's COG; --mo AREA_OR_POINT sets it as -mo does. Where
# we differ on purpose: a map without keys (no system) holds the item in
# GDAL's metadata, where the COG driver writes a key directory of the
# raster type alone, which GDAL reads as an unnamed local system.
def raster_type(path):
    keys = first_directory_tag(path, 34735)
    if keys is None:
        return None
    shorts = struct.unpack(f'<{len(keys) // 2}H', keys)
    return next((shorts[k + 3] for k in range(4, len(shorts), 4) if shorts[k] == 1025), 1)


def pointed(path, point, placement):
    image = gdal.GetDriverByName('GTiff').Create(path, 40, 30, 1, gdal.GDT_Byte)
    image.GetRasterBand(1).WriteArray((numpy.arange(40 * 30) % 251).reshape(30, 40))
    utm = osr.SpatialReference()
    utm.ImportFromEPSG(32611)
    if placement == 'gcps':
        image.SetGCPs([gdal.GCP(440720.0, 3751320.0, 0, 0, 0), gdal.GCP(443120.5, 3751320, 0, 40, 0),
                       gdal.GCP(440720.0, 3749520.0, 0, 0.5, 30)], utm.ExportToWkt())
    elif placement is not None:
        image.SetGeoTransform(placement)
        image.SetProjection(utm.ExportToWkt())
    if point:
        image.SetMetadataItem('AREA_OR_POINT', 'Point')
    image = None


NORTH_UP = (440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0)
POINTS = (
    ('a tie point', True, NORTH_UP, [], {}),
    ('a matrix', True, (440720.0, 60.0, 5.0, 3751320.0, 3.0, -60.0), [], {}),
    ('control points', True, 'gcps', [], {}),
    ('a window', True, NORTH_UP, ['--srcwin', '1', '2', '10', '10'], {'srcWin': [1, 2, 10, 10]}),
    ('corners given', True, NORTH_UP, ['--a-ullr', '0', '30', '40', '0'],
     {'outputBounds': [0, 30, 40, 0]}),
    ('a system given', True, NORTH_UP, ['--a-srs', 'EPSG:32612'], {'outputSRS': 'EPSG:32612'}),
    ('areas made points by --mo', False, NORTH_UP, ['--mo', 'AREA_OR_POINT=Point'],
     {'metadataOptions': ['AREA_OR_POINT=Point']}),
    ('points made areas by --mo', True, NORTH_UP, ['--mo', 'AREA_OR_POINT=Area'],
     {'metadataOptions': ['AREA_OR_POINT=Area']}),
    ('--mo in lower case', False, NORTH_UP, ['--mo', 'area_or_point=point'],
     {'metadataOptions': ['area_or_point=point']}),
    ('no place', True, None, [], {}),
)
for label, point, placement, flags, translate in POINTS:
    checks += 1
    path = os.path.join(scratch, f'points-{checks}.tif')
    pointed(path, point, placement)
    made = convert(path, *flags)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG', **translate)
    # As GDAL reads the file (the dataset Translate gives keeps the item's case).
    peer = gdal.Open(path + '.cog.tif')
    got, want = [(dataset.GetMetadataItem('AREA_OR_POINT'),
                  dataset.GetGeoTransform(can_return_null=True),
                  [(g.GCPPixel, g.GCPLine, g.GCPX, g.GCPY) for g in dataset.GetGCPs()])
                 for dataset in (made, peer)]
    def doubles(tif, tag):
        raw = first_directory_tag(tif, tag)
        return raw and struct.unpack(f'<{len(raw) // 8}d', raw)

    stored = [(doubles(tif, 33922), doubles(tif, 34264), raster_type(tif))
              for tif in (path + '.map.tif', path + '.cog.tif')]
    if placement is None:
        # The COG's key directory of the raster type alone: no system.
        stored[1] = stored[1][:2] + (None,)
    if got != want or stored[0] != stored[1]:
        failures.append(f'pixels as points, {label}: GDAL reads the map as {got}, the COG as '
                        f'{want}; stored {stored[0]}, the COG {stored[1]}')
    made = peer = None

# Items whose values hold line breaks (and tabs) are carried as
# gdal_translate -of COG carries them: GDAL reads the map's items, the
# dataset's and a band's, as the COG's; control characters GDAL's writer
# leaves out of a value are left out alike (the rest of the item kept), and
# --mo takes a line break as -mo does.
LINE_BREAKS = (
    ('line breaks', {'LF': 'line one\nline two', 'CRLF': 'a\r\nb', 'CR': 'a\rb',
                     'TRAIL': 'end\n', 'TAB': 'a\tb'}, {'BAND': 'p\nq'}, []),
    ('control characters GDAL leaves out', {'SOH': 'a\x01b', 'ESC': 'x\x1b[2Jy', 'US': 'x\x1fy',
                                            'RS': 'x\x1ey'}, {}, []),
    ('--mo with a line break', {'KEEP': 'k'}, {}, ['--mo', 'GIVEN=one\ntwo\r\nthree']),
)
for label, items, band_items, flags in LINE_BREAKS:
    checks += 1
    path = os.path.join(scratch, f'line-breaks-{checks}.tif')
    write_image(path, numpy.zeros((1, 20, 30), numpy.uint8))
    image = gdal.Open(path, gdal.GA_Update)
    image.SetMetadata(items)
    image.GetRasterBand(1).SetMetadata(band_items)
    image = None
    if 'RS' in items:
        # GDAL's writer leaves them out; another's may not: the tag by hand.
        xml = ('<GDALMetadata>\n' + ''.join(f'  <Item name="{key}">{value}</Item>\n'
                                            for key, value in items.items()) + '</GDALMetadata>')
        subprocess.run(['tiffset', '-s', '42112', xml, path], check=True)
    made = convert(path, *flags)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG',
                   metadataOptions=[flags[1]] if flags else None)
    peer = gdal.Open(path + '.cog.tif')
    got, want = [({key: value for key, value in dataset.GetMetadata().items()
                   if not key.startswith('TIFFTAG_')}, dataset.GetRasterBand(1).GetMetadata())
                 for dataset in (made, peer)]
    if got != want:
        failures.append(f'items with line breaks, {label}: GDAL reads the map\'s as {got}, the '
                        f'COG\'s as {want}')
    made = peer = None

# The TIFF text tags GDAL shows as TIFFTAG_* items are carried as
# gdal_translate -of COG carries them, and --mo TIFFTAG_*=... writes the
# tag, as -mo does (keys in any case). Where we differ on purpose: the
# software and time are the map's own (what made it and when, which
# SOURCE_DATE_EPOCH fixes), unless --mo gives them; the resolution is the
# map's (square pixels of no size on paper) unless --mo gives it; --title
# and --attribution are the description and copyright over the input's.
TIFF_TAGS = {'TIFFTAG_DOCUMENTNAME': 'doc', 'TIFFTAG_IMAGEDESCRIPTION': 'a scene\nof two lines',
             'TIFFTAG_SOFTWARE': 'soft', 'TIFFTAG_DATETIME': '2001:02:03 04:05:06',
             'TIFFTAG_ARTIST': 'art', 'TIFFTAG_HOSTCOMPUTER': 'host', 'TIFFTAG_COPYRIGHT': 'copy'}
OURS = ('TIFFTAG_SOFTWARE', 'TIFFTAG_DATETIME', 'TIFFTAG_XRESOLUTION', 'TIFFTAG_YRESOLUTION',
        'TIFFTAG_RESOLUTIONUNIT')
version = subprocess.run([run, '--version'], capture_output=True, text=True).stdout.split()[-1]
TAG_CASES = (
    ('every text tag', [], [], {}),
    ('--mo TIFFTAG_*, in any case', ['--mo', 'TIFFTAG_ARTIST=me', '--mo', 'tifftag_software=x',
                                     '--mo', 'TIFFTAG_DATETIME=2020:01:01 00:00:00'],
     ['TIFFTAG_ARTIST=me', 'tifftag_software=x', 'TIFFTAG_DATETIME=2020:01:01 00:00:00'], {}),
    ('--title and --attribution', ['--title', 'T', '--attribution', 'A'], [],
     {'TIFFTAG_IMAGEDESCRIPTION': 'T', 'TIFFTAG_COPYRIGHT': 'A'}),
    ('--mo the resolution', ['--mo', 'TIFFTAG_XRESOLUTION=300', '--mo',
                             'tifftag_yresolution=200.5', '--mo',
                             'TIFFTAG_RESOLUTIONUNIT=2 (pixels/inch)'],
     ['TIFFTAG_XRESOLUTION=300', 'tifftag_yresolution=200.5',
      'TIFFTAG_RESOLUTIONUNIT=2 (pixels/inch)'], {}),
)
for label, flags, mo, over in TAG_CASES:
    checks += 1
    path = os.path.join(scratch, f'tiff-tags-{checks}.tif')
    write_image(path, numpy.zeros((1, 20, 30), numpy.uint8))
    image = gdal.Open(path, gdal.GA_Update)
    image.SetMetadata({**TIFF_TAGS, 'OTHER': 'x'})
    image = None
    made = convert(path, *flags)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG', metadataOptions=mo or None)
    given = {key.upper(): value for key, value in
             (item.split('=', 1) for item in mo)}
    peer = gdal.Open(path + '.cog.tif')
    got, want = [{key: value for key, value in dataset.GetMetadata().items()
                  if key not in OURS or key in given} for dataset in (made, peer)]
    want.update(over)
    if got != want or made.GetMetadataItem('TIFFTAG_SOFTWARE') != given.get(
            'TIFFTAG_SOFTWARE', 'Korvane reference raster library ' + version):
        failures.append(f'TIFF tags, {label}: GDAL reads the map\'s items as {got}, the COG\'s '
                        f'as {want}')
    made = peer = None
# A resolution that is none is refused, where gdal_translate writes 0.
checks += 1
result = subprocess.run([run, '-q', '--mo', 'TIFFTAG_XRESOLUTION=wide', path, path + '.x.tif'],
                        capture_output=True, text=True)
if result.returncode != 2 or 'TIFFTAG_XRESOLUTION and TIFFTAG_YRESOLUTION as positive' not in \
        result.stderr:
    failures.append(f'--mo TIFFTAG_XRESOLUTION=wide: {result.returncode}, {result.stderr}')

# GDAL's sidecar, NAME.aux.xml, which GDAL writes where the format cannot
# hold what it is given: GDAL reads from the map the items, each band's
# items, scale, offset, unit type and description, the nodata, the
# placement and the coordinate system as it reads them from the input with
# its sidecar (the sidecar's items over a TIFF's own, a TIFF's own scale
# over the sidecar's). Where we differ on purpose from gdal_translate -of
# COG: a world file or .prj beside the image is taken over the sidecar's
# placement or system, as over a GeoTIFF's (GDAL takes the sidecar's
# first); a sidecar giving bands of an image the map takes with alpha or
# colour added is refused, as the bands would not be the map's.
def sidecar_input(path, driver, bands, own_items=None):
    source = gdal.GetDriverByName('MEM').Create('', 30, 20, bands, gdal.GDT_Byte)
    for band in range(bands):
        source.GetRasterBand(band + 1).WriteArray(
            (numpy.arange(600).reshape(20, 30) * (band + 1) % 250).astype(numpy.uint8))
    if own_items:
        source.SetMetadata(own_items)
        source.GetRasterBand(1).SetScale(2)
    gdal.GetDriverByName(driver).CreateCopy(path, source)
    source = None


def band_values(dataset):
    return [(b.GetMetadata(), b.GetScale(), b.GetOffset(), b.GetUnitType(), b.GetDescription(),
             b.GetNoDataValue()) for b in (dataset.GetRasterBand(k)
                                           for k in range(1, dataset.RasterCount + 1))]


SIDECARS = (
    ('a PNG', 'PNG', '.png', 3, None),
    ('a grey JPEG', 'JPEG', '.jpg', 1, None),
    ('a TIFF with items and a scale of its own', 'GTiff', '.tif', 1, {'OWN': 'x', 'SENSOR': 'own'}),
)
for label, driver, suffix, bands, own in SIDECARS:
    checks += 1
    path = os.path.join(scratch, f'sidecar-{checks}{suffix}')
    sidecar_input(path, driver, bands, own)
    image = gdal.Open(path)  # read-only: what is set goes to the sidecar
    image.SetMetadata({'SENSOR': 'S2 <b> & "c"', 'NOTE': 'two\nlines'})
    first = image.GetRasterBand(1)
    first.SetMetadata({'WAVELENGTH': '665'})
    first.SetScale(0.5)
    first.SetOffset(-3)
    first.SetUnitType('metre')
    first.SetDescription('first & <only>')
    if driver != 'PNG':
        first.SetNoDataValue(7)
    if driver != 'GTiff':
        image.SetProjection(osr.SpatialReference(SYSTEMS['albers']).ExportToWkt())
        image.SetGeoTransform((1000.5, 30, 0, 5000.25, 0, -30))
    image = first = None
    if not os.path.exists(path + '.aux.xml'):
        failures.append(f'sidecar, {label}: GDAL wrote none')
        continue
    made = convert(path)
    if made is None:
        continue
    given = gdal.Open(path)
    got, want = [({key: value for key, value in dataset.GetMetadata().items()
                   if not key.startswith('TIFFTAG_') and key != 'AREA_OR_POINT'},
                  band_values(dataset), dataset.GetGeoTransform(can_return_null=True))
                 for dataset in (made, given)]
    ours, theirs = made.GetSpatialRef(), given.GetSpatialRef()
    if got != want or (ours is None) != (theirs is None) or (ours and not ours.IsSame(theirs)):
        failures.append(f'sidecar, {label}: GDAL reads the map as {got}, the input as {want}')
    made = given = None
# Refused: bands of a picture the map takes with alpha added, and a sidecar
# that is not XML.
for label, build, words in (
        ('band 1 of grey and alpha', lambda image: image.GetRasterBand(1).SetScale(2),
         'its .aux.xml gives band 1\'s metadata, and the map\'s bands are not the image\'s one '
         'for one'),
        ('not XML', None, 'its .aux.xml is not XML GDAL reads (')):
    checks += 1
    path = os.path.join(scratch, f'sidecar-{checks}.png')
    sidecar_input(path, 'PNG', 2)
    if build is not None:
        image = gdal.Open(path)
        build(image)
        image = None
    else:
        with open(path + '.aux.xml', 'w') as file:
            file.write('<PAMDataset><Metadata><MDI key="A">1</MDI></Metadata>')
    result = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True, text=True)
    if result.returncode != 1 or words not in result.stderr or os.path.exists(path + '.map.tif'):
        failures.append(f'sidecar, {label}: {result.returncode}, {result.stderr}')

# A sidecar beside a GeoTIFF that places itself: GDAL reads the sidecar's
# system and placement over the TIFF's keys and tags, each on its own, and
# the keys' raster type over the sidecar's AREA_OR_POINT, as GDAL's COG of
# it holds them. A TIFF with tags and no keys takes the sidecar's system, as
# gdal_translate -a_ullr and a sidecar's -a_srs write it. A 3D system GDAL
# put in the sidecar (its own COG keeps it in a sidecar too, writing no keys
# in the TIFF) is refused by name, as the map's keys cannot say it.
def placed_tiff(path, epsg):
    image = gdal.GetDriverByName('GTiff').Create(path, 30, 20, 1, gdal.GDT_Byte)
    image.GetRasterBand(1).WriteArray((numpy.arange(600).reshape(20, 30) % 250).astype(numpy.uint8))
    image.SetGeoTransform((400000, 10, 0, 300000, 0, -10))
    if epsg:
        image.SetProjection(system_wkt(f'EPSG:{epsg}'))
    image = None


def system_wkt(text):
    reference = osr.SpatialReference()
    reference.SetFromUserInput(text)
    return reference.ExportToWkt()


PLACED_SIDECARS = (
    ('its system over the keys', 27700, 'EPSG:32630', None, None),
    ('its placement over the tags, its Point under the keys\' Area', 27700, None,
     (100000, 5, 0, 200000, 0, -5), 'Point'),
    ('both over the keys and tags', 27700, 'EPSG:4326', (-3, 0.01, 0, 52, 0, -0.01), None),
    ('its system beside tags without keys', None, 'EPSG:27700', None, None),
)
for label, own, system, transform, area in PLACED_SIDECARS:
    checks += 1
    path = os.path.join(scratch, f'placed-sidecar-{checks}.tif')
    placed_tiff(path, own)
    image = gdal.Open(path)  # read-only: what is set goes to the sidecar
    if system:
        image.SetProjection(system_wkt(system))
    if transform:
        image.SetGeoTransform(transform)
    if area:
        image.SetMetadataItem('AREA_OR_POINT', area)
    image = None
    made = convert(path)
    if made is None:
        continue
    # GDAL's own reading of the input's AREA_OR_POINT hangs on what it is
    # asked first; its COG's is the keys'.
    given = gdal.Translate(path + '.cog.tif', path, format='COG')
    got, want = [(dataset.GetGeoTransform(), dataset.GetMetadataItem('AREA_OR_POINT'))
                 for dataset in (made, given)]
    ours, theirs = made.GetSpatialRef(), given.GetSpatialRef()
    if got != want or ours is None or not ours.IsSame(theirs):
        failures.append(f'placed sidecar, {label}: GDAL reads the map as {got} '
                        f'{ours and ours.GetName()}, its COG as {want} {theirs.GetName()}')
    made = given = None
checks += 1
path = os.path.join(scratch, f'placed-sidecar-{checks}.tif')
placed_tiff(path + '.src.tif', None)
gdal.Translate(path, path + '.src.tif',
               outputSRS='+proj=utm +zone=33 +datum=WGS84 +units=m +vunits=m')
result = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True, text=True)
if not os.path.exists(path + '.aux.xml') or result.returncode != 1 or \
        f"cannot use the coordinate system of '{path}.aux.xml'" not in result.stderr or \
        os.path.exists(path + '.map.tif'):
    failures.append(f'placed sidecar, a 3D system: {result.returncode}, {result.stderr}')

# Ground control points and RPC coefficients GDAL put in a PNG's sidecar
# (as gdal_translate -of PNG writes them) are carried as a TIFF's are: GDAL
# reads the map's points, their system and its RPC items as the input's.
SIDECAR_RPC = {'ERR_BIAS': '0.5', 'ERR_RAND': '0.25', 'HEIGHT_OFF': '500', 'HEIGHT_SCALE': '500',
               'LAT_OFF': '45.5', 'LAT_SCALE': '0.01', 'LONG_OFF': '7.25', 'LONG_SCALE': '0.01',
               'LINE_OFF': '10', 'LINE_SCALE': '10', 'SAMP_OFF': '15', 'SAMP_SCALE': '15',
               'LINE_NUM_COEFF': ' '.join(['0.001', '0.5'] + ['0'] * 18),
               'LINE_DEN_COEFF': ' '.join(['1'] + ['0'] * 19),
               'SAMP_NUM_COEFF': ' '.join(['0', '1', '0.25'] + ['0'] * 17),
               'SAMP_DEN_COEFF': ' '.join(['1'] + ['0'] * 19)}
SIDECAR_POINTS = [(0, 0, 10, 50, 0), (30, 0, 11, 50.1, 0), (0, 20, 10.05, 49.5, 0),
                  (30, 20, 11.1, 49.6, 0), (12.5, 7.25, 10.5, 49.8, 123.5)]
for label, build in (
        ('ground control points', lambda image: image.SetGCPs(
            [gdal.GCP(x, y, z, column, row, '', str(k + 1))
             for k, (column, row, x, y, z) in enumerate(SIDECAR_POINTS)],
            system_wkt('EPSG:4326'))),
        ('RPC coefficients', lambda image: image.SetMetadata(SIDECAR_RPC, 'RPC'))):
    checks += 1
    path = os.path.join(scratch, f'sidecar-{checks}.png')
    sidecar_input(path, 'PNG', 1)
    image = gdal.Open(path)
    build(image)
    image = None
    made = convert(path)
    if made is None:
        continue
    given = gdal.Open(path)
    got, want = [([(p.GCPPixel, p.GCPLine, p.GCPX, p.GCPY, p.GCPZ) for p in dataset.GetGCPs()],
                  dataset.GetMetadata('RPC')) for dataset in (made, given)]
    ours, theirs = made.GetGCPSpatialRef(), given.GetGCPSpatialRef()
    if got != want or not (got[0] or got[1]) or (ours is None) != (theirs is None) or \
            (ours and not ours.IsSame(theirs)):
        failures.append(f'sidecar, {label}: GDAL reads the map as {got}, the input as {want}')
    made = given = None

# The summary says where the nodata came from: a JPEG's sidecar, or a
# TIFF's own tag.
for label, driver, suffix, words in (
        ('a JPEG\'s sidecar', 'JPEG', '.jpg', 'nodata 7 from {name}.aux.xml'),
        ('a TIFF\'s own tag', 'GTiff', '.tif', 'nodata 7 from the image\'s GDAL tag')):
    checks += 1
    path = os.path.join(scratch, f'sidecar-{checks}{suffix}')
    sidecar_input(path, driver, 1)
    image = gdal.Open(path, gdal.GA_Update if driver == 'GTiff' else gdal.GA_ReadOnly)
    image.GetRasterBand(1).SetNoDataValue(7)
    image = None
    result = subprocess.run([run, path, path + '.map.tif'], capture_output=True, text=True)
    said = words.format(name=os.path.basename(path))
    if result.returncode != 0 or said not in result.stdout + result.stderr:
        failures.append(f'nodata summary, {label}: {result.returncode}, {result.stdout}')

# Items whose keys GDAL writes and reads back beyond letters, digits, '_',
# '-' and '.': spaces (leading too), a digit or '-' first, '/', non-ASCII,
# '<', '&', '"', tab, a line break, delete, an empty key. GDAL reads them
# from the map as from the input (a TIFF's own, or a PNG's sidecar), and
# as from gdal_translate -of COG's. A key GDAL is given with '=' or ':' it
# writes split there (key "a", value "b=..."), as it then reads it.
ODD_KEYS = ['my key', ' lead', '1abc', '-dash', 'a/b', 'k\u00e9y', 'x<y&z', 'q"t', 'tab\tkey',
            'nl\nkey', 'del\x7fk', '', 'a:b']
for label, driver, suffix in (('a TIFF\'s own', 'GTiff', '.tif'),
                              ('a PNG\'s sidecar', 'PNG', '.png')):
    checks += 1
    path = os.path.join(scratch, f'odd-keys-{checks}{suffix}')
    sidecar_input(path, driver, 1)
    image = gdal.Open(path, gdal.GA_Update if driver == 'GTiff' else gdal.GA_ReadOnly)
    for k, key in enumerate(ODD_KEYS):
        image.SetMetadataItem(key, f'v{k}')
    image.GetRasterBand(1).SetMetadataItem('band key', 'b v')
    image = None
    made = convert(path)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG')
    given, peer = gdal.Open(path), gdal.Open(path + '.cog.tif')
    got, want, cog = [(sorted(item for item in dataset.GetMetadata_List()
                              if not item.startswith(('TIFFTAG_', 'AREA_OR_POINT='))),
                       dataset.GetRasterBand(1).GetMetadata_List())
                      for dataset in (made, given, peer)]
    if got != want or got != cog or len(got[0]) != len(ODD_KEYS):
        failures.append(f'odd keys, {label}: GDAL reads the map\'s items as {got}, the input\'s '
                        f'as {want}, the COG\'s as {cog}')
    made = given = peer = None
# A PNG's text chunks (tEXt as GDAL writes them, zTXt and iTXt added
# before the pixels) are items: GDAL reads them from the map as from the
# input and as from gdal_translate -of COG's, keys holding ' ' or ':' made
# '_', a later chunk of a key replacing the earlier.
def with_chunks(path, chunks):
    with open(path, 'rb') as file:
        data = file.read()
    at = data.index(b'IDAT') - 4
    extra = b''.join(struct.pack('>I', len(body)) + kind + body +
                     struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
                     for kind, body in chunks)
    with open(path, 'wb') as file:
        file.write(data[:at] + extra + data[at:])


TEXT_CHUNKS = [
    ('tEXt written by GDAL', []),
    ('zTXt and iTXt', [(b'zTXt', b'date:create\0\0' + zlib.compress(b'2026-03-10T16:56:02')),
                       (b'iTXt', b'my key\0\0\0en\0\0caf\xc3\xa9'),
                       (b'iTXt', b'packed\0\1\0\0\0' + zlib.compress(b'two\nlines')),
                       (b'tEXt', b'k1\0later')]),
]
for label, chunks in TEXT_CHUNKS:
    checks += 1
    path = os.path.join(scratch, f'text-chunks-{checks}.png')
    grey = gdal.GetDriverByName('MEM').Create('', 8, 8, 1)
    grey.GetRasterBand(1).WriteArray(numpy.arange(64, dtype=numpy.uint8).reshape(8, 8))
    grey.SetMetadata({'k1': 'v1', 'Comment': 'hello'})
    gdal.GetDriverByName('PNG').CreateCopy(path, grey, options=['WRITE_METADATA_AS_TEXT=YES'])
    grey = None
    with_chunks(path, chunks)
    made = convert(path)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG')
    got, want, cog = [sorted(item for item in gdal.Open(name).GetMetadata_List()
                             if not item.startswith('TIFFTAG_'))
                      for name in (path + '.map.tif', path, path + '.cog.tif')]
    if got != want or got != cog or len(got) != 2 + len(chunks) - (1 if chunks else 0):
        failures.append(f'text chunks, {label}: GDAL reads the map\'s items as {got}, the '
                        f'input\'s as {want}, the COG\'s as {cog}')
    made = None
# A key holding '=', which GDAL never writes and a map's item cannot hold,
# is refused by name.
checks += 1
path = os.path.join(scratch, f'odd-keys-{checks}.png')
sidecar_input(path, 'PNG', 1)
with open(path + '.aux.xml', 'w') as file:
    file.write('<PAMDataset><Metadata><MDI key="a=b">1</MDI></Metadata></PAMDataset>')
result = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True, text=True)
if result.returncode != 1 or "metadata item 'a=b' has a key holding '='" not in result.stderr or \
        os.path.exists(path + '.map.tif'):
    failures.append(f'a key holding =: {result.returncode}, {result.stderr}')

# The bands' colours a sidecar names (ColorInterp), as GDAL reads them: a
# TIFF's from its sidecar over its own, a PNG's and a JPEG's from the image
# alone (grey, or red, green and blue, whatever the sidecar says); the map
# holds what GDAL reads of the input and of gdal_translate -of COG's.
C = {'Gray': gdal.GCI_GrayIndex, 'Red': gdal.GCI_RedBand, 'Green': gdal.GCI_GreenBand,
     'Blue': gdal.GCI_BlueBand, 'Alpha': gdal.GCI_AlphaBand, 'Palette': gdal.GCI_PaletteIndex}
SIDECAR_COLOURS = (
    ('grey TIFF named alpha', 'GTiff', '.tif', 1, gdal.GDT_Byte, [], ['Alpha']),
    ('RGB TIFF named blue, green, red', 'GTiff', '.tif', 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'],
     ['Blue', 'Green', 'Red']),
    ('three grey bands named red, green, blue', 'GTiff', '.tif', 3, gdal.GDT_Byte,
     ['PHOTOMETRIC=MINISBLACK'], ['Red', 'Green', 'Blue']),
    ('int16 named red', 'GTiff', '.tif', 1, gdal.GDT_Int16, [], ['Red']),
    ('float32, the second band named blue', 'GTiff', '.tif', 2, gdal.GDT_Float32, [],
     [None, 'Blue']),
    ('RGB TIFF, the first band named palette', 'GTiff', '.tif', 3, gdal.GDT_Byte,
     ['PHOTOMETRIC=RGB'], ['Palette']),
    ('grey PNG named alpha', 'PNG', '.png', 1, gdal.GDT_Byte, [], ['Alpha']),
    ('RGB PNG named blue, green, red', 'PNG', '.png', 3, gdal.GDT_Byte, [],
     ['Blue', 'Green', 'Red']),
    ('RGB JPEG named blue, alpha', 'JPEG', '.jpg', 3, gdal.GDT_Byte, [], ['Blue', 'Alpha']),
)


def colours_of(dataset):
    return [gdal.GetColorInterpretationName(dataset.GetRasterBand(k).GetColorInterpretation())
            for k in range(1, dataset.RasterCount + 1)]


for label, driver, suffix, bands, gdal_type, creation, named in SIDECAR_COLOURS:
    checks += 1
    path = os.path.join(scratch, f'sidecar-colours-{checks}{suffix}')
    source = gdal.GetDriverByName('MEM').Create('', 30, 20, bands, gdal_type)
    for band in range(bands):
        source.GetRasterBand(band + 1).WriteArray(
            (numpy.arange(600).reshape(20, 30) * (band + 1) % 250).astype(numpy.uint8))
    gdal.GetDriverByName(driver).CreateCopy(path, source, options=creation)
    source = None
    image = gdal.Open(path)  # read-only: the colours go to the sidecar
    for band, name in enumerate(named):
        if name is not None:
            image.GetRasterBand(band + 1).SetColorInterpretation(C[name])
    image = None
    if not os.path.exists(path + '.aux.xml'):
        failures.append(f'sidecar colours, {label}: GDAL wrote no sidecar')
        continue
    made = convert(path)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG')
    got, want, cog = [colours_of(dataset) for dataset in
                      (made, gdal.Open(path), gdal.Open(path + '.cog.tif'))]
    if got != want or got != cog:
        failures.append(f'sidecar colours, {label}: GDAL reads the map\'s as {got}, the '
                        f'input\'s as {want}, the COG\'s as {cog}')
    made = None

# Ground control points as GDAL writes them (tie points, no pixel size) read
# back by GDAL from the map as from the input: each point, its id and the
# points' system; pixels as points move the points half a pixel, as GDAL
# reads them. A placement given takes their place. Where we differ from
# gdal_translate on purpose: --srs names the points' system (gdal_translate
# keeps theirs and loses -a_srs, a GeoTIFF holding one system), and over
# --ullr the keys' system stays the map's (gdal_translate leaves none).
def gcps_of(dataset):
    return [(g.Id, g.GCPPixel, g.GCPLine, g.GCPX, g.GCPY, g.GCPZ) for g in dataset.GetGCPs()]


def same_system(a, b):
    if a is None or b is None:
        return a is None and b is None
    return bool(a.IsSame(b))


GCP_POINTS = [(500000, 4000000, 0, 0, 0), (500400, 4000010, 5, 40, 0),
              (499990.125, 3999700, 0, 0, 30), (500410.5, 3999710.25, 12.5, 40, 30)]
GCP_CASES = (
    ('four points in UTM zone 33N', 'EPSG:32633', GCP_POINTS, {}, []),
    ('four points, pixels as points', 'EPSG:32633', GCP_POINTS, {'AREA_OR_POINT': 'Point'}, []),
    ('three points in a custom Albers', SYSTEMS['albers'], GCP_POINTS[:3], {}, []),
    ('one point and no system', None, GCP_POINTS[:1], {}, []),
    ('points given a system by --srs', 'EPSG:32633', GCP_POINTS, {}, ['--srs', 'EPSG:32632']),
    ('points given corners by --ullr', 'EPSG:32633', GCP_POINTS, {},
     ['--ullr', '500000', '4000000', '500400', '3999700']),
)
for label, system, points, items, flags in GCP_CASES:
    checks += 1
    path = os.path.join(scratch, f'gcps-{checks}.tif')
    image = gdal.GetDriverByName('GTiff').Create(path, 40, 30, 1, gdal.GDT_Byte)
    image.GetRasterBand(1).WriteArray((numpy.arange(40 * 30) % 251).reshape(30, 40))
    for key, value in items.items():
        image.SetMetadataItem(key, value)
    wkt = ''
    if system is not None:
        srs = osr.SpatialReference()
        srs.SetFromUserInput(system)
        wkt = srs.ExportToWkt()
    image.SetGCPs([gdal.GCP(*point) for point in points], wkt)
    image = None
    given = gdal.Open(path)
    made = convert(path, *flags)
    if made is None:
        continue
    if '--ullr' in flags:
        want = ([], (500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0), given.GetGCPSpatialRef())
        got = (gcps_of(made), made.GetGeoTransform(), made.GetSpatialRef())
    else:
        want_system = given.GetGCPSpatialRef()
        if '--srs' in flags:
            want_system = osr.SpatialReference()
            want_system.SetFromUserInput(flags[flags.index('--srs') + 1])
        want = (gcps_of(given), None, want_system)
        got = (gcps_of(made), made.GetGeoTransform(can_return_null=True), made.GetGCPSpatialRef())
    if got[:2] != want[:2] or not same_system(got[2], want[2]):
        failures.append(f'ground control points, {label}: GDAL reads the map as {got[:2]} in '
                        f'{got[2].ExportToProj4() if got[2] else None}, the input as {want[:2]} '
                        f'in {want[2].ExportToProj4() if want[2] else None}')
    made = given = None

# RPC coefficients, GDAL's tag written byte for byte as the input holds
# it, and GDAL's RPC metadata of the map that of the input.
checks += 1
rpc_input = os.path.join(scratch, 'rpc.tif')
write_image(rpc_input, (numpy.arange(20 * 20) % 256).reshape(1, 20, 20).astype(numpy.uint8))
image = gdal.Open(rpc_input, gdal.GA_Update)
image.SetMetadata({
    'LINE_OFF': '15834', 'SAMP_OFF': '13464', 'LAT_OFF': '-42.8607', 'LONG_OFF': '147.2588',
    'HEIGHT_OFF': '300', 'LINE_SCALE': '15834', 'SAMP_SCALE': '13464', 'LAT_SCALE': '0.0715',
    'LONG_SCALE': '0.0828', 'HEIGHT_SCALE': '970', 'ERR_BIAS': '-1', 'ERR_RAND': '-1',
    'LINE_NUM_COEFF': ' '.join(f'{0.001 * k - 0.01:.6g}' for k in range(20)),
    'LINE_DEN_COEFF': '1 ' + ' '.join(f'{1e-05 * k:.6g}' for k in range(1, 20)),
    'SAMP_NUM_COEFF': ' '.join(f'{-0.002 * k + 0.03:.6g}' for k in range(20)),
    'SAMP_DEN_COEFF': '1 ' + ' '.join(f'{-3e-06 * k:.6g}' for k in range(1, 20)),
}, 'RPC')
image = None
made = convert(rpc_input)
if made is not None:
    want, got = gdal.Open(rpc_input).GetMetadata('RPC'), made.GetMetadata('RPC')
    if not want or got != want:
        failures.append(f'RPC coefficients: GDAL reads the map\'s as {got}, the input\'s as {want}')
    if first_directory_tag(rpc_input + '.map.tif', 50844) != \
            first_directory_tag(rpc_input, 50844):
        failures.append('RPC coefficients: the map\'s tag is not the input\'s byte for byte')
    made = None

# --overview-compress and --overview-quality as the COG driver's
# OVERVIEW_COMPRESS and OVERVIEW_QUALITY: each directory coded as GDAL's
# COG of the same picture, the overviews' pixels near the lossless ones.
path = os.path.join(scratch, 'overview-codecs.tif')
field = smooth_field(512, 35)
write_image(path, numpy.stack([field * 200 + 20, field[::-1] * 180 + 40, field.T * 160 + 60])
            .astype(numpy.uint8))
lossless = convert(path)
plain_overview = lossless.GetRasterBand(1).GetOverview(0).ReadAsArray().astype(int)
lossless = None


def codings(tif, count):
    """Each directory's compression and JPEG quality, as GDAL reads them."""
    found = []
    for k in range(count):
        structure = gdal.Open(f'GTIFF_DIR:{k + 1}:{tif}').GetMetadata('IMAGE_STRUCTURE')
        found.append((structure.get('COMPRESSION'), structure.get('JPEG_QUALITY')))
    return found


for flags, cog_options in ((['--overview-compress', 'jpeg', '--overview-quality', '60'],
                            ['COMPRESS=DEFLATE', 'OVERVIEW_COMPRESS=JPEG', 'OVERVIEW_QUALITY=60']),
                           (['--overview-compress', 'webp'], ['COMPRESS=DEFLATE', 'OVERVIEW_COMPRESS=WEBP']),
                           (['--compress', 'jpeg', '--overview-compress', 'deflate'],
                            ['COMPRESS=JPEG', 'OVERVIEW_COMPRESS=DEFLATE'])):
    checks += 1
    made = convert(path, *flags)
    if made is None:
        continue
    gdal.Translate(path + '.cog.tif', path, format='COG',
                   creationOptions=cog_options + ['BLOCKSIZE=256'])
    ours, theirs = codings(path + '.map.tif', 2), codings(path + '.cog.tif', 2)
    overview = made.GetRasterBand(1).GetOverview(0).ReadAsArray().astype(int)
    error = numpy.abs(overview - plain_overview).mean()
    if ours != theirs or error > 5:
        failures.append(f'{flags}: directories coded {ours}, GDAL\'s COG {theirs}; the first '
                        f'overview {error:.2f} from the lossless one on average')
    made = None
# With alpha, JPEG keeps it as a mask of every level: JPEG overviews of a
# main image coded otherwise are refused by name.
checks += 1
path = os.path.join(scratch, 'overview-codec-alpha.tif')
write_image(path, numpy.full((4, 64, 64), 200, numpy.uint8))
result = subprocess.run([run, '-q', '--overview-compress', 'jpeg', path, path + '.map.tif'],
                        capture_output=True, text=True)
if result.returncode == 0 or '--overview-compress' not in result.stderr:
    failures.append(f'JPEG overviews with alpha: {result.returncode}, {result.stderr}')
# Grey with an internal mask is grey with the mask as the map's own, as
# gdal_translate -of COG keeps it, the grey keeping its own description,
# items, scale, offset and unit; with JPEG, which keeps R, G, B and a mask,
# and beside nodata, it is R, G, B and alpha, none of them the grey band's.
for label, flags, bands in (('as deflate', [], 1), ('as JPEG', ['--compress', 'jpeg'], 3),
                            ('beside nodata', ['--nodata', '9'], 3)):
    checks += 1
    path = os.path.join(scratch, f'masked-grey-items-{checks}.tif')
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', 'YES')
    image = gdal.GetDriverByName('GTiff').Create(path, 30, 20, 1, gdal.GDT_Byte)
    image.GetRasterBand(1).Fill(9)
    image.GetRasterBand(1).SetMetadataItem('WAVELENGTH', '665')
    image.GetRasterBand(1).SetScale(0.5)
    image.GetRasterBand(1).SetOffset(-3)
    image.GetRasterBand(1).SetUnitType('metre')
    image.GetRasterBand(1).SetDescription('depth')
    image.CreateMaskBand(gdal.GMF_PER_DATASET)
    image.GetRasterBand(1).GetMaskBand().Fill(255)
    image = None
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', None)
    made = convert(path, *flags)
    if made is None:
        continue
    carried = [(made.GetRasterBand(k).GetMetadata(), made.GetRasterBand(k).GetScale() or 1.0,
                made.GetRasterBand(k).GetOffset() or 0.0, made.GetRasterBand(k).GetUnitType(),
                made.GetRasterBand(k).GetDescription()) for k in range(1, made.RasterCount + 1)]
    grey = ({'WAVELENGTH': '665'}, 0.5, -3, 'metre', 'depth')
    plain = ({}, 1.0, 0.0, '', '')
    want = [grey] if bands == 1 else [plain] * 3
    if made.RasterCount != bands or carried != want or (
            bands == 1 and made.GetRasterBand(1).GetMaskFlags() != gdal.GMF_PER_DATASET):
        failures.append(f'grey with a mask, {label}: the map\'s bands carry {carried}')
    made = None

# Each band's own scale, offset and unit type, as GDAL sets them, are the
# map's as GDAL reads them (a band without reads 1, 0 and no unit); they
# follow their band through -b, and --a-scale is every band's over them.
SCALED_BANDS = (
    ('an int16 DEM of decimetres above -100 m', gdal.GDT_Int16, (),
     [(0.1, -100, 'metre')], []),
    ('three float32 bands, the second plain', gdal.GDT_Float32, (),
     [(2.5e-05, 3, 'ft'), (None, None, ''), (0.01, None, 'K')], []),
    ('an RGB picture', gdal.GDT_Byte, ('PHOTOMETRIC=RGB',),
     [(None, None, ''), (0.5, None, ''), (None, -1, 'dn')], []),
    ('bands 3 and 1 taken', gdal.GDT_Int16, (),
     [(0.1, -100, 'metre'), (None, None, ''), (3, 4, 'K')], ['-b', '3', '-b', '1']),
    # gdal_translate's -a_scale and -a_offset set both, and no unit.
    ('--a-scale over each band\'s', gdal.GDT_Int16, (),
     [(0.1, -100, 'metre'), (0.2, None, 'ft')], ['--a-scale', '2']),
    ('--a-offset over each band\'s', gdal.GDT_Int16, (),
     [(0.1, -100, 'metre'), (0.2, None, 'ft')], ['--a-offset', '5']),
)
for label, gdal_type, creation, given_bands, flags in SCALED_BANDS:
    checks += 1
    path = os.path.join(scratch, f'scaled-bands-{checks}.tif')
    image = gdal.GetDriverByName('GTiff').Create(path, 30, 20, len(given_bands), gdal_type,
                                                 list(creation))
    for band, (scale, offset, unit) in enumerate(given_bands, 1):
        made = image.GetRasterBand(band)
        made.WriteArray(numpy.full((20, 30), band * 7))
        if scale is not None:
            made.SetScale(scale)
        if offset is not None:
            made.SetOffset(offset)
        if unit:
            made.SetUnitType(unit)
    image = made = None
    made = convert(path, *flags)
    if made is None:
        continue
    given = gdal.Open(path)
    order = [int(flags[k + 1]) for k in range(0, len(flags), 2) if flags[k] == '-b']
    if flags and flags[0] in ('--a-scale', '--a-offset'):
        gdal.Translate(path + '.gdal.tif', path,
                       options=['-' + flags[0][2:].replace('-', '_'), flags[1]])
        given = gdal.Open(path + '.gdal.tif')
    for band, source in enumerate(order or range(1, len(given_bands) + 1), 1):
        theirs = given.GetRasterBand(source)
        want = (theirs.GetScale(), theirs.GetOffset(), theirs.GetUnitType())
        read = made.GetRasterBand(band)
        got = (read.GetScale(), read.GetOffset(), read.GetUnitType())
        if got != want:
            failures.append(f'each band\'s scale, {label}: GDAL reads band {band} as {got}, '
                            f'not {want}')
    made = given = None

# GDAL's per-dataset internal mask (a mask directory beside the image) is
# carried: as alpha where the tiles hold it, as the map's mask with JPEG,
# and in every overview a pixel is valid where any of the four it comes
# from is. GDAL reads the map's mask as the input's, and the shown pixels
# as the input's (JPEG tiles only close to them). Bands whose alpha GDAL
# would not take for their mask are refused by name, not carried unmasked.
def masked_tiff(path, bands, gdal_type, options):
    rows, columns = numpy.mgrid[0:200, 0:300]
    # Smooth, so that JPEG tiles keep them close.
    pixels = numpy.array([rows // 4 + columns // 4 + 30 * band for band in range(bands)])
    shown = numpy.zeros((200, 300), numpy.uint8)
    shown[:, :97] = 255
    shown[121:140, 150:211] = 255
    shown[51, 203] = shown[99, 1] = shown[0, 299] = 255
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', 'YES')
    image = gdal.GetDriverByName('GTiff').Create(path, 300, 200, bands, gdal_type, list(options))
    for band in range(bands):
        image.GetRasterBand(band + 1).WriteArray(pixels[band])
    image.CreateMaskBand(gdal.GMF_PER_DATASET)
    image.GetRasterBand(1).GetMaskBand().WriteArray(shown)
    image = None
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', None)
    return shown


MASKED = (
    ('RGB', 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'], [], 4),
    ('RGB of tiles, as JPEG', 3, gdal.GDT_Byte,
     ['PHOTOMETRIC=RGB', 'TILED=YES', 'BLOCKXSIZE=64', 'BLOCKYSIZE=64', 'COMPRESS=DEFLATE'],
     ['--compress', 'jpeg'], 3),
    ('JPEG YCbCr tiles, as zstd', 3, gdal.GDT_Byte,
     ['PHOTOMETRIC=YCBCR', 'COMPRESS=JPEG', 'TILED=YES'], ['--compress', 'zstd'], 4),
    ('RGB planar, as WebP', 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB', 'INTERLEAVE=BAND'],
     ['--compress', 'webp', '--quality', 'lossless'], 4),
    # Grey and bands of no colour keep the mask as the map's own, as
    # gdal_translate -of COG keeps it, so that their overviews leave what it
    # hides out of their values.
    ('grey, as LZW', 1, gdal.GDT_Byte, [], ['--compress', 'lzw'], 1),
    ('16-bit grey of tiles', 1, gdal.GDT_UInt16, ['TILED=YES', 'BLOCKXSIZE=32', 'BLOCKYSIZE=32'],
     [], 1),
    ('16-bit RGB', 3, gdal.GDT_UInt16, ['PHOTOMETRIC=RGB'], [], 4),
    ('a palette', 1, gdal.GDT_Byte, ['PHOTOMETRIC=PALETTE'], [], 4),
    ('three 16-bit bands of no colour', 3, gdal.GDT_UInt16, ['PHOTOMETRIC=MINISBLACK'], [], 3),
    # JPEG overviews keep no alpha: the mask is the map's own at every level,
    # as gdal_translate -of COG -co OVERVIEW_COMPRESS=JPEG keeps it.
    ('RGB, JPEG overviews', 3, gdal.GDT_Byte, ['PHOTOMETRIC=RGB'], ['--overview-compress', 'jpeg'],
     3),
    ('grey, JPEG overviews', 1, gdal.GDT_Byte, [], ['--overview-compress', 'jpeg'], 3),
    # Bands GDAL reads no alpha beside as their mask keep it as the map's own,
    # as gdal_translate -of COG keeps it.
    ('an int16 DEM', 1, gdal.GDT_Int16, [], [], 1),
    ('two float32 bands', 2, gdal.GDT_Float32, [], ['--compress', 'zstd'], 2),
    ('five 16-bit bands', 5, gdal.GDT_UInt16, [], [], 5),
    ('a float64 band as LERC', 1, gdal.GDT_Float64, ['TILED=YES'], ['--compress', 'lerc'], 1),
)
for label, bands, gdal_type, options, flags, map_bands in MASKED:
    checks += 1
    path = os.path.join(scratch, f'masked-{checks}.tif')
    shown = masked_tiff(path, bands, gdal_type, options)
    if 'PHOTOMETRIC=PALETTE' in options:
        image = gdal.Open(path, gdal.GA_Update)
        table = gdal.ColorTable()
        for index in range(256):
            table.SetColorEntry(index, (index, 255 - index, index // 2, 255))
        image.GetRasterBand(1).SetColorTable(table)
        image = None
    given = gdal.Open(path)
    given_bands = [given.GetRasterBand(k) for k in range(1, given.RasterCount + 1)]
    expected = numpy.array([b.ReadAsArray() for b in given_bands])
    if 'PHOTOMETRIC=PALETTE' in options:
        colours = numpy.array([given_bands[0].GetColorTable().GetColorEntry(k)[:3]
                               for k in range(256)])
        expected = colours[expected[0]].transpose(2, 0, 1)
    given = None
    made = convert(path, *flags)
    if made is None:
        continue
    first = made.GetRasterBand(1)
    if made.RasterCount != map_bands or not first.GetMaskFlags() & gdal.GMF_PER_DATASET:
        failures.append(f'internal mask, {label}: the map has {made.RasterCount} bands, mask '
                        f'flags {first.GetMaskFlags()}')
        continue
    read = first.GetMaskBand().ReadAsArray()
    if not numpy.array_equal(read, shown):
        failures.append(f'internal mask, {label}: {int((read != shown).sum())} mask pixels '
                        'differ from the input\'s')
    pixels = numpy.array([made.GetRasterBand(k).ReadAsArray()
                          for k in range(1, len(expected) + 1)])
    off = numpy.abs(pixels.astype(float) - expected)[:, shown > 0]
    # JPEG's: close on the whole, a little further at the image's last row.
    most, mean = (32, 3) if 'jpeg' in flags else (0, 0)
    if off.max() > most or off.mean() > mean:
        failures.append(f'internal mask, {label}: shown pixels differ by up to {off.max()}, '
                        f'{off.mean():.2f} on the whole')
    # GDAL reads alpha as a mask of its values (a quarter shown, 63 or so).
    overview = first.GetOverview(0).GetMaskBand().ReadAsArray() > 0
    any_shown = shown.reshape(100, 2, 150, 2).max(axis=(1, 3)) > 0
    if not numpy.array_equal(overview, any_shown):
        failures.append(f'internal mask, {label}: the first overview\'s mask differs in '
                        f'{int((overview != any_shown).sum())} pixels from any of its four')
    made = None


# WebP takes no grey: grey with a mask, grey and alpha, is refused as grey,
# naming the codecs that take it.
checks += 1
path = os.path.join(scratch, 'masked-grey-webp.tif')
masked_tiff(path, 1, gdal.GDT_Byte, [])
refusal = subprocess.run([run, '-q', '--compress', 'webp', path, path + '.map.tif'],
                         capture_output=True, text=True)
if refusal.returncode != 1 or 'not grey and alpha; use jpeg, deflate' not in refusal.stderr:
    failures.append(f'grey with a mask as WebP: {refusal.returncode}, {refusal.stderr}')

# Nodata beside an internal mask: GDAL reads the input's mask as its mask
# and the nodata as its bands' value, as it does gdal_translate -of COG's
# map of it. Alpha would not do (beside nodata GDAL takes the nodata for
# the mask), so the mask is the map's own, with any compression; a picture
# the library keeps no mask of, and a data raster, are refused by name.
NODATA_MASKED = (
    ('RGB of nodata 7', 3, ['PHOTOMETRIC=RGB'], 7, []),
    ('RGB, --nodata 9 given', 3, ['PHOTOMETRIC=RGB'], None, ['--nodata', '9']),
    ('RGB tiles, as zstd', 3, ['PHOTOMETRIC=RGB', 'TILED=YES', 'BLOCKXSIZE=32', 'BLOCKYSIZE=32'],
     0, ['--compress', 'zstd', '--blocksize', '128']),
    ('RGB, as lossless WebP', 3, ['PHOTOMETRIC=RGB'], 255, ['--compress', 'webp', '--quality',
                                                           'lossless']),
    ('RGB, as LZW of no predictor', 3, ['PHOTOMETRIC=RGB'], 7, ['--compress', 'lzw',
                                                                '--predictor', 'none']),
    ('RGB, as JPEG', 3, ['PHOTOMETRIC=RGB'], 7, ['--compress', 'jpeg']),
    ('RGB, cubic overviews', 3, ['PHOTOMETRIC=RGB'], 7, ['--resampling', 'cubic']),
    ('three bytes of no colour', 3, ['PHOTOMETRIC=MINISBLACK'], 7, []),
)
for label, bands, options, nodata, flags in NODATA_MASKED:
    checks += 1
    path = os.path.join(scratch, f'nodata-masked-{checks}.tif')
    shown = masked_tiff(path, bands, gdal.GDT_Byte, options)
    if nodata is not None:
        image = gdal.Open(path, gdal.GA_Update)
        for band in range(1, bands + 1):
            image.GetRasterBand(band).SetNoDataValue(nodata)
        image = None
    given = gdal.Open(path)
    expected = given.ReadAsArray()
    given = None
    peer = gdal.Translate(path + '.cog.tif', path, format='COG',
                          noData=flags[1] if '--nodata' in flags else None)
    want = [(peer.GetRasterBand(k).GetNoDataValue(), peer.GetRasterBand(k).GetMaskFlags())
            for k in range(1, peer.RasterCount + 1)]
    want_mask = peer.GetRasterBand(1).GetMaskBand().ReadAsArray()
    peer = None
    made = convert(path, *flags)
    if made is None:
        continue
    got = [(made.GetRasterBand(k).GetNoDataValue(), made.GetRasterBand(k).GetMaskFlags())
           for k in range(1, made.RasterCount + 1)]
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    if got != want or not numpy.array_equal(want_mask, shown):
        failures.append(f'nodata beside a mask, {label}: GDAL reads the map\'s bands\' nodata '
                        f'and mask flags as {got}, gdal_translate\'s COG\'s as {want}')
    elif not numpy.array_equal(read, shown):
        failures.append(f'nodata beside a mask, {label}: {int((read != shown).sum())} mask '
                        'pixels differ from the input\'s')
    else:
        off = numpy.abs(made.ReadAsArray().astype(float) - expected)[:, shown > 0]
        most, mean = (32, 3) if 'jpeg' in flags else (0, 0)
        overview = made.GetRasterBand(1).GetOverview(0).GetMaskBand().ReadAsArray() > 0
        any_shown = shown.reshape(100, 2, 150, 2).max(axis=(1, 3)) > 0
        if off.max() > most or off.mean() > mean:
            failures.append(f'nodata beside a mask, {label}: shown pixels differ by up to '
                            f'{off.max()}')
        # A kernel's overview is shown where its alpha is, as with alpha.
        elif 'cubic' not in flags and not numpy.array_equal(overview, any_shown):
            failures.append(f'nodata beside a mask, {label}: the first overview\'s mask '
                            f'differs in {int((overview != any_shown).sum())} pixels')
    made = None
for label, gdal_type, options, flags, words in (
        ('16-bit RGB', gdal.GDT_UInt16, ['PHOTOMETRIC=RGB'], ['--nodata', '5'],
         'nodata beside its mask'),
        ('two float32 bands as LERC', gdal.GDT_Float32, [], ['--compress', 'lerc'],
         'floating bands beside its mask')):
    checks += 1
    path = os.path.join(scratch, f'nodata-masked-{checks}.tif')
    masked_tiff(path, 3 if 'RGB' in label else 2, gdal_type, options)
    if os.path.exists(path + '.map.tif'):
        os.remove(path + '.map.tif')
    refusal = subprocess.run([run, '-q', *flags, path, path + '.map.tif'],
                             capture_output=True, text=True)
    if (refusal.returncode != 1 or words not in refusal.stderr or
            os.path.exists(path + '.map.tif')):
        failures.append(f'nodata beside a mask, {label}: {refusal.returncode}, {refusal.stderr}')

# An overview leaves the pixels an internal mask hides out of its values,
# as gdal_translate -of COG's does (GDAL weighs each 2 x 2 by the mask):
# half of each image hidden, in blocks and a pixel in six, holding wild
# values, and nodata, which GDAL reads beside the mask as a value (a mean
# that is the nodata value the next one up). The first overview's shown
# pixels are the COG's of the same resampling, and its mask the COG's: where
# any of the 2 x 2 is shown by the mean, where the top-left is by nearest.
# A picture differs on purpose by nearest: the first shown pixel of the
# 2 x 2 is shown (coverage, as with alpha), where the COG's top-left is.
def half_masked(path, bands, gdal_type, nodata, wild):
    rows, columns = numpy.mgrid[0:200, 0:300]
    shown = numpy.zeros((200, 300), numpy.uint8)
    shown[:, :150] = 255
    shown[0:100:3, 0:150:2] = 0
    shown[120:170, 180:260] = 255
    # A 2 x 2 whose shown pixels are nodata beside a hidden one.
    shown[120, 180] = 0
    shown[51, 203] = shown[99, 1] = shown[0, 299] = 255
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', 'YES')
    image = gdal.GetDriverByName('GTiff').Create(path, 300, 200, bands, gdal_type,
                                                 ['PHOTOMETRIC=RGB'] if bands == 3 else [])
    for band in range(bands):
        pixels = (rows // 4 + columns // 3 + 20 * band).astype(float)
        if nodata is not None:
            pixels[120:122, 180:182] = nodata
        pixels[shown == 0] = wild
        if nodata is not None:
            pixels[150:160, 20:40] = nodata
            image.GetRasterBand(band + 1).SetNoDataValue(nodata)
        image.GetRasterBand(band + 1).WriteArray(pixels)
    image.CreateMaskBand(gdal.GMF_PER_DATASET)
    image.GetRasterBand(1).GetMaskBand().WriteArray(shown)
    image = None
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', None)


MASKED_OVERVIEWS = (
    ('an int16 DEM', 1, gdal.GDT_Int16, None, 30000, 'average'),
    ('an int16 DEM', 1, gdal.GDT_Int16, None, 30000, 'nearest'),
    ('an int16 DEM of nodata -9999', 1, gdal.GDT_Int16, -9999, 30000, 'average'),
    ('a float32 raster', 1, gdal.GDT_Float32, None, 30000, 'average'),
    ('a float32 raster', 1, gdal.GDT_Float32, None, 30000, 'nearest'),
    ('a float32 raster of nodata -9999', 1, gdal.GDT_Float32, -9999, 30000, 'average'),
    ('two float64 bands', 2, gdal.GDT_Float64, None, -1e30, 'average'),
    ('five uint16 bands', 5, gdal.GDT_UInt16, None, 60000, 'bilinear'),
    ('RGB of nodata 7', 3, gdal.GDT_Byte, 7, 250, 'average'),
    ('RGB of nodata 7', 3, gdal.GDT_Byte, 7, 250, 'nearest'),
    ('grey', 1, gdal.GDT_Byte, None, 250, 'average'),
)
for label, bands, gdal_type, nodata, wild, method in MASKED_OVERVIEWS:
    checks += 1
    label = f'{label}, {method}'
    path = os.path.join(scratch, f'masked-overview-{checks}.tif')
    half_masked(path, bands, gdal_type, nodata, wild)
    peer = gdal.Translate(path + '.cog.tif', path, format='COG',
                          creationOptions=[f'RESAMPLING={method}', 'BLOCKSIZE=256'])
    peer_overviews = [peer.GetRasterBand(k).GetOverview(0) for k in range(1, bands + 1)]
    want = numpy.array([o.ReadAsArray() for o in peer_overviews]).astype(float)
    want_mask = peer_overviews[0].GetMaskBand().ReadAsArray() > 0
    made = convert(path, '--resampling', method)
    if made is None:
        continue
    overviews = [made.GetRasterBand(k).GetOverview(0) for k in range(1, made.RasterCount + 1)]
    got = numpy.array([o.ReadAsArray() for o in overviews]).astype(float)
    got_mask = overviews[0].GetMaskBand().ReadAsArray() > 0
    if bands == 3 and method == 'nearest':
        given = gdal.Open(path)
        shown = given.GetRasterBand(1).GetMaskBand().ReadAsArray() > 0
        given = None
        compared = got_mask & want_mask
        want_mask = shown.reshape(100, 2, 150, 2).max(axis=(1, 3))
    else:
        compared = got_mask & want_mask
    if got.shape != want.shape or not numpy.array_equal(got_mask, want_mask):
        failures.append(f'masked overview, {label}: {got.shape} bands, the mask differs from '
                        f'the COG\'s in {int((got_mask != want_mask).sum())} pixels')
        continue
    off = numpy.abs(got - want)[:, compared]
    # The bilinear sums round in other precision.
    if off.max() > (1 if method == 'bilinear' else 0.5):
        failures.append(f'masked overview, {label}: {int((off > 0.5).sum())} shown samples '
                        f'differ from the COG\'s, by up to {off.max()}')
    made = peer = peer_overviews = None

# --srcwin as gdal_translate -srcwin: the window's pixels, placed where
# they lie by the GeoTIFF's tags or by a world file beside the input;
# 1-bit pixels from a column within a byte too.
WINDOWS = (
    ('a placed GeoTIFF', 'GTiff', gdal.GDT_Byte, 3, [], (5, 7, 20, 10)),
    ('a 1-bit GeoTIFF', 'GTiff', gdal.GDT_Byte, 1, ['NBITS=1'], (3, 2, 13, 5)),
    ('a PNG with a world file', 'PNG', gdal.GDT_Byte, 3, ['WORLDFILE=YES'], (11, 0, 29, 30)),
    ('a 16-bit GeoTIFF', 'GTiff', gdal.GDT_UInt16, 1, [], (0, 29, 40, 1)),
)
for label, driver, gdal_type, bands, create_options, window in WINDOWS:
    checks += 1
    path = os.path.join(scratch, f'window-{checks}.' + ('png' if driver == 'PNG' else 'tif'))
    pixels = (numpy.arange(bands * 40 * 30) * 7 % (2 if 'NBITS=1' in create_options else 251))
    source = gdal.GetDriverByName('MEM').Create('', 40, 30, bands, gdal_type)
    for band in range(bands):
        source.GetRasterBand(band + 1).WriteArray(pixels.reshape(bands, 30, 40)[band])
    source.SetGeoTransform((440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0))
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(32611)
    source.SetProjection(reference.ExportToWkt())
    gdal.GetDriverByName(driver).CreateCopy(path, source, options=create_options)
    source = None
    made = convert(path, '--srcwin', *map(str, window), *(['--srs', 'EPSG:32611']
                                                          if driver == 'PNG' else []))
    if made is None:
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, srcWin=list(window))
    if not numpy.array_equal(made.ReadAsArray(), peer.ReadAsArray()):
        failures.append(f'--srcwin, {label}: the map does not hold gdal_translate\'s pixels')
    if made.GetGeoTransform() != peer.GetGeoTransform():
        failures.append(f'--srcwin, {label}: placed at {made.GetGeoTransform()}, '
                        f'gdal_translate at {peer.GetGeoTransform()}')
    made = peer = None
# --projwin as gdal_translate -projwin, corners between pixels too: the
# corner rounded down past a thousandth of a pixel, the size to the nearest.
path = os.path.join(scratch, 'projected-window.tif')
source = gdal.GetDriverByName('GTiff').Create(path, 40, 30, 1, gdal.GDT_Byte)
source.GetRasterBand(1).WriteArray((numpy.arange(40 * 30) * 7 % 251).reshape(30, 40))
source.SetGeoTransform((440720.0, 60.0, 0.0, 3751320.0, 0.0, -60.0))
source.SetProjection(reference.ExportToWkt())
source = None
for corners in ((441020, 3750900, 441920, 3750300), (441019.99, 3750931, 441950.5, 3750270.2),
                (440720, 3751320, 443120, 3749520)):
    checks += 1
    made = convert(path, '--projwin', *map(str, corners))
    if made is None:
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, projWin=list(corners))
    if (not numpy.array_equal(made.ReadAsArray(), peer.ReadAsArray())
            or made.GetGeoTransform() != peer.GetGeoTransform()):
        failures.append(f'--projwin {corners}: placed at {made.GetGeoTransform()} with '
                        f'{made.RasterXSize} x {made.RasterYSize}, gdal_translate at '
                        f'{peer.GetGeoTransform()} with {peer.RasterXSize} x {peer.RasterYSize}')
    made = peer = None
# A window past the image's edge is refused, where gdal_translate fills
# the part outside with zeros: no pixel is made up.
checks += 1
result = subprocess.run([run, '-q', '--srcwin', '30', '0', '20', '5', path, path + '.out.tif'],
                        capture_output=True, text=True)
if result.returncode != 1 or 'not within the image' not in result.stderr:
    failures.append(f'--srcwin past the edge: {result.returncode}, {result.stderr}')
# A window before the image's corner, or of fractions of pixels (which
# gdal_translate fills with zeros or resamples), is refused saying so.
for window in (['-1', '0', '10', '5'], ['0.5', '0', '10', '5']):
    checks += 1
    result = subprocess.run([run, '-q', '--srcwin', *window, path, path + '.out.tif'],
                            capture_output=True, text=True)
    words = ('korvane-run: --srcwin takes four whole numbers, XOFF YOFF XSIZE YSIZE, the first '
             'two 0 or more (a window within the image) and the last two 1 or more, not '
             f"'{' '.join(window)}'")
    if result.returncode != 2 or words not in result.stderr:
        failures.append(f'--srcwin {" ".join(window)}: {result.returncode}, {result.stderr}')

# --srs takes any definite system PROJ reads, and GDAL reads the map's as
# the same (IsSame): by its EPSG code where one is equivalent, otherwise by
# user-defined keys of its datum, ellipsoid, units and projection, with a
# vertical part for a compound one. The summary names what was written.
# GDAL maps a GeoTIFF's geographic axes to longitude, latitude whatever
# order its system names, so the data's axis mapping is not compared.
def wkt_of(text, *options):
    reference = osr.SpatialReference()
    reference.SetFromUserInput(text)
    return reference.ExportToWkt(list(options))


def towgs84_of(reference):
    """The system's shift to WGS 84 as GDAL reads it, or None."""
    try:
        return reference.GetTOWGS84()
    except RuntimeError:
        return None


def compound_of(horizontal, vertical):
    reference = osr.SpatialReference()
    reference.SetFromUserInput(horizontal)
    heights = osr.SpatialReference()
    heights.SetFromUserInput(vertical)
    compound = osr.SpatialReference()
    compound.SetCompoundCS(f'{reference.GetName()} + {heights.GetName()}', reference, heights)
    return compound.ExportToWkt(['FORMAT=WKT2_2019'])


ALBERS = ('+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=37.5 +lon_0=-96 +x_0=0 +y_0=0 +datum=NAD83 '
          '+units=m')
GIVEN_SYSTEMS = (
    ('a custom Albers', ALBERS, {}, 'a user-defined Albers Equal Area on NAD83'),
    ('the custom Albers as WKT', wkt_of(ALBERS), {}, 'a user-defined Albers Equal Area on NAD83'),
    ('the custom Albers as WKT2', wkt_of(ALBERS, 'FORMAT=WKT2_2019'), {},
     'a user-defined Albers Equal Area on NAD83'),
    ('the custom Albers in the library\'s option', None, {'KORVANE_MAP_SRS': ALBERS},
     'a user-defined Albers Equal Area on NAD83'),
    ('ESRI:102003', 'ESRI:102003', {},
     'a user-defined Albers Equal Area on NAD83 (USA_Contiguous_Albers_Equal_Area_Conic)'),
    ('ESRI:102003 in a .prj, as ESRI WKT', None, {'prj': wkt_of('ESRI:102003', 'FORMAT=WKT1_ESRI')},
     'a user-defined Albers Equal Area on NAD83 (USA_Contiguous_Albers_Equal_Area_Conic)'),
    ('a compound of EPSG codes', 'EPSG:32633+5773', {},
     'EPSG:32633+5773 (WGS 84 / UTM zone 33N + EGM96 height)'),
    ('an EPSG code', 'EPSG:32633', {}, 'EPSG:32633 (WGS 84 / UTM zone 33N)'),
    ('a PROJ string of an EPSG system', '+proj=utm +zone=33 +datum=WGS84', {},
     'EPSG:32633 (WGS 84 / UTM zone 33N)'),
    ('a custom polar stereographic',
     '+proj=stere +lat_0=-90 +lat_ts=-65 +lon_0=30 +x_0=1000 +y_0=-2000 +datum=WGS84', {},
     'a user-defined Polar Stereographic (variant B) on WGS 84'),
    ('a custom system in US survey feet',
     '+proj=tmerc +lat_0=30 +lon_0=-100.5 +k=0.9999 +x_0=600000 +y_0=100000 +datum=NAD83 '
     '+units=us-ft', {}, 'a user-defined Transverse Mercator on NAD83 in US survey feet'),
    ('a custom datum on Bessel\'s ellipsoid, Paris as prime meridian',
     '+proj=lcc +lat_1=46.8 +lat_0=46.8 +lon_0=0 +k_0=0.99987742 +x_0=600000 +y_0=2200000 '
     '+ellps=bessel +pm=paris', {},
     'a user-defined Lambert Conic Conformal (1SP) on an unnamed datum on the Bessel 1841 '
     'ellipsoid'),
    ('ESRI:54009, Mollweide, which GeoTIFF has no keys for', 'ESRI:54009', {},
     'a user-defined Mollweide on WGS 84 (World_Mollweide)'),
    ('a custom Mollweide', '+proj=moll +lon_0=10 +x_0=5 +datum=WGS84', {},
     'a user-defined Mollweide on WGS 84'),
    ('a custom datum with its shift to WGS 84 (TOWGS84)',
     '+proj=tmerc +lat_0=0 +lon_0=21 +k=1 +x_0=500000 +y_0=0 +ellps=bessel '
     '+towgs84=577.326,90.129,463.919,5.137,1.474,5.297,2.4232 +units=m', {},
     'a user-defined Transverse Mercator on an unnamed datum on the Bessel 1841 ellipsoid'),
    ('a custom geographic system', '+proj=longlat +ellps=intl', {},
     'a user-defined geographic system on an unnamed datum on the International 1924 (Hayford '
     '1909, 1910) ellipsoid'),
    ('a compound of a custom Albers and NAVD88 heights', compound_of(ALBERS, 'EPSG:5703'), {},
     'a user-defined Albers Equal Area on NAD83 with EPSG:5703 (NAVD88 height)'),
)
for label, system, given, words in GIVEN_SYSTEMS:
    checks += 1
    path = os.path.join(scratch, f'given-system-{checks}.tif')
    write_image(path, numpy.arange(200, dtype=numpy.uint8).reshape(1, 10, 20))
    options = ['--ullr', '1000', '5000', '1600', '4700']
    environment = dict(os.environ)
    if 'prj' in given:
        with open(path[:-4] + '.prj', 'w') as prj:
            prj.write(given['prj'] + '\n')
        source = os.path.basename(path[:-4] + '.prj')
    elif system is None:
        environment.update(given)
        source = 'KORVANE_MAP_SRS'
    else:
        options += ['--srs', system]
        source = '--srs'
    result = subprocess.run([run, *options, path, path + '.map.tif'], capture_output=True,
                            text=True, env=environment)
    if result.returncode != 0:
        failures.append(f'{label}: korvane-run failed: {result.stderr}')
        continue
    said = f'korvane-run: georeferenced: {words} from {source}, corners from --ullr'
    if said not in result.stdout:
        failures.append(f'{label}: the summary is {result.stdout!r}, not {said!r}')
    reference = osr.SpatialReference()
    reference.SetFromUserInput(system or given.get('KORVANE_MAP_SRS') or given['prj'])
    read = gdal.Open(path + '.map.tif').GetSpatialRef()
    if read is None or not read.IsSame(reference, ['IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES']):
        failures.append(f'{label}: GDAL reads the map\'s system as '
                        f'{read.ExportToWkt(["FORMAT=WKT2_2019"]) if read else None}')
        continue
    # IsSame leaves out a datum's shift to WGS 84, which the map must keep.
    shift, kept = towgs84_of(reference), towgs84_of(read)
    if (shift is None) != (kept is None) or (
            shift is not None and not numpy.allclose(shift, kept, rtol=1e-9, atol=1e-9)):
        failures.append(f'{label}: GDAL reads the map\'s shift to WGS 84 as {kept}, not {shift}')
# A definition without a datum or an ellipsoid is ambiguous (PROJ would
# take WGS 84): refused, and no map is made.
checks += 1
path = os.path.join(scratch, 'no-datum.tif')
write_image(path, numpy.zeros((1, 10, 20), numpy.uint8))
if os.path.exists(path + '.map.tif'):
    os.remove(path + '.map.tif')
result = subprocess.run([run, '--srs', '+proj=aea +lat_1=29.5 +lat_2=45.5 +lat_0=37.5 +lon_0=-96',
                         path, path + '.map.tif'], capture_output=True, text=True)
if (result.returncode != 2 or 'names no datum or ellipsoid' not in result.stderr
        or os.path.exists(path + '.map.tif')):
    failures.append(f'a system without a datum: {result.returncode}, {result.stderr}')

# GDAL's mask of a JPEG (a bit a pixel deflated after the image's end) is
# carried as a TIFF's is: GDAL reads the map's mask as the JPEG's.
for label, bands, flags in (('RGB', 3, []), ('grey, as JPEG', 1, ['--compress', 'jpeg'])):
    checks += 1
    path = os.path.join(scratch, f'masked-{checks}.tif')
    shown = masked_tiff(path, bands, gdal.GDT_Byte, [])
    gdal.GetDriverByName('JPEG').CreateCopy(path + '.jpg', gdal.Open(path))
    given = gdal.Open(path + '.jpg')
    if given.GetRasterBand(1).GetMaskFlags() != gdal.GMF_PER_DATASET:
        failures.append(f'JPEG mask, {label}: GDAL wrote no mask')
        continue
    want = given.GetRasterBand(1).GetMaskBand().ReadAsArray()
    given = None
    made = convert(path + '.jpg', *flags)
    if made is None:
        continue
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    if not numpy.array_equal(read, want) or not numpy.array_equal(read, shown):
        failures.append(f'JPEG mask, {label}: {int((read != want).sum())} mask pixels differ '
                        'from the input\'s')
    made = None

# GDAL's mask of a JPEG larger than the reader's pieces of 64 KiB: from a
# file it is carried; a damaged one (a deflate that fails, or gives other
# than a bit a pixel) fails the job as GDAL fails to read it (GDAL takes a
# mask that inflates short, the rest of its bits unset; ours fails, naming
# the bytes); from a pipe, where the mask comes after the lines have gone,
# the job fails naming the mask, wherever the pieces end around the
# image's end marker, and a JPEG without one is mapped.
def big_masked_jpeg(path):
    rows, columns = numpy.mgrid[0:800, 0:1000]
    noise = numpy.random.default_rng(7).integers(0, 40, (3, 800, 1000))
    image = gdal.GetDriverByName('MEM').Create('', 1000, 800, 3)
    for band in range(3):
        image.GetRasterBand(band + 1).WriteArray((rows // 5 + columns // 7 + noise[band]) % 256)
    image.CreateMaskBand(gdal.GMF_PER_DATASET)
    shown = numpy.zeros((800, 1000), numpy.uint8)
    shown[:, :613] = 255
    shown[700:, 900:] = 255
    image.GetRasterBand(1).GetMaskBand().WriteArray(shown)
    gdal.GetDriverByName('JPEG').CreateCopy(path, image, options=['QUALITY=95'])
    return shown


def with_comment(data, bytes_):
    # A comment after the start marker moves the image's end, and the
    # mask's place at the file's end with it.
    image = struct.unpack('<I', data[-4:])[0]
    comments = b''
    while len(comments) < bytes_:
        size = min(bytes_ - len(comments), 60000)
        size = size if bytes_ - len(comments) - size == 0 or bytes_ - len(comments) - size >= 4 \
            else size - 4
        comments += b'\xff\xfe' + struct.pack('>H', size - 2) + b'k' * (size - 4)
    return data[:2] + comments + data[2:-4] + struct.pack('<I', image + bytes_)


def mask_of(data, mask):
    image = struct.unpack('<I', data[-4:])[0]
    return data[:image] + mask + data[-4:]


checks += 1
path = os.path.join(scratch, 'big-masked.jpg')
big_shown = big_masked_jpeg(path)
big_jpeg = open(path, 'rb').read()
big_image = struct.unpack('<I', big_jpeg[-4:])[0]
big_mask = big_jpeg[big_image:-4]
bits = numpy.packbits(big_shown.reshape(-1) > 0, bitorder='little').tobytes()
JPEG_MASKS = (
    ('from a file', big_jpeg, False, None),
    ('a mask of flipped bytes', mask_of(big_jpeg, big_mask[:20] + bytes(b ^ 0x55 for b in
                                                                         big_mask[20:40]) +
                                        big_mask[40:]), False, 'its mask is damaged (zlib: '),
    ('a mask cut short', mask_of(big_jpeg, big_mask[:len(big_mask) // 2]), False,
     'its mask is damaged (zlib: '),
    ('a mask a row short', mask_of(big_jpeg, zlib.compress(bits[:-125])), False,
     'its mask is damaged (zlib: it inflates to 99875 bytes, not the 100000 of its pixels)'),
    ('a mask a byte long', mask_of(big_jpeg, zlib.compress(bits + b'\0')), False,
     'its mask is damaged (zlib: '),
    ('the JPEG alone from a pipe', big_jpeg[:big_image], True, None),
) + tuple((f'from a pipe, its image {65536 * pieces + end} bytes',
           with_comment(big_jpeg, 65536 * pieces + end - big_image), True,
           'it holds GDAL\'s mask after its image')
          for pieces in (8, 9) for end in (-1, 0, 1, 2, 2349, 2350, 2351, 2352))
for label, data, piped, words in JPEG_MASKS:
    checks += 1
    name = os.path.join(scratch, f'jpeg-mask-{checks}.jpg')
    open(name, 'wb').write(data)
    given = gdal.Open(name)
    try:
        theirs = given.GetRasterBand(1).GetMaskBand().ReadAsArray()
    except RuntimeError:
        theirs = None
    given = None
    if os.path.exists(name + '.map.tif'):
        os.remove(name + '.map.tif')
    result = subprocess.run([run, '-q', '-' if piped else name, name + '.map.tif'],
                            input=data if piped else None, capture_output=True)
    said = result.stderr.decode(errors='replace')
    if words is not None:
        if result.returncode != 1 or words not in said or os.path.exists(name + '.map.tif'):
            failures.append(f'JPEG mask, {label}: {result.returncode}, {said}')
        elif 'damaged' in words and 'short' not in label and theirs is not None:
            failures.append(f'JPEG mask, {label}: GDAL reads the mask of it')
        continue
    if result.returncode != 0:
        failures.append(f'JPEG mask, {label}: {result.returncode}, {said}')
        continue
    made = gdal.Open(name + '.map.tif')
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    want = big_shown if not piped else numpy.full(big_shown.shape, 255, numpy.uint8)
    if not numpy.array_equal(read, want) or (theirs is not None and
                                             not numpy.array_equal(read, theirs)):
        failures.append(f'JPEG mask, {label}: {int((read != want).sum())} mask pixels differ '
                        'from the input\'s')
    made = None

# --ot and --scale as gdal_translate -ot and -scale: pixel for pixel, with
# the type, nodata, band items, unit, scale and offset and colours GDAL
# reads from gdal_translate's copy of the same input. Each input is one
# tile, since GDAL's own least and greatest of a band (-scale without a
# range) sample one block in so many of a larger image, where korvane-run
# takes every pixel.
def satellite(path, gdal_type=gdal.GDT_UInt16, bands=3, items=None, nodata=None, unit=None,
              options=('TILED=YES', 'BLOCKXSIZE=512', 'BLOCKYSIZE=512')):
    field = numpy.stack([smooth_field(200, 11 + band)[:120, :150] for band in range(bands)])
    pixels = 120 + (field - field.min()) / (field.max() - field.min()) * 3700
    pixels[:, 5:8, 10:40] = 4095  # saturated glint
    write_image(path, pixels.astype(numpy.uint16), gdal_type, options, nodata)
    image = gdal.Open(path, gdal.GA_Update)
    for band in range(bands):
        if items:
            image.GetRasterBand(band + 1).SetMetadata(items)
        if unit:
            image.GetRasterBand(band + 1).SetUnitType(unit)
            image.GetRasterBand(band + 1).SetScale(0.01)
            image.GetRasterBand(band + 1).SetOffset(-0.1)
    image = None


def overflowing(path):
    """Float64 samples past every type's range, halves either side of 0,
    NaN and infinities. Float64, since GDAL 3.6 makes a float32 NaN the
    least Int16 or Int32 (its vectorised copy), where korvane-run makes
    every NaN 0 as GDAL makes a float64 one."""
    values = numpy.array([-1e40, -1e10, -70000.5, -40000, -32768.5, -300, -2.5, -1.5, -0.5, 0,
                          0.5, 1.5, 2.5, 254.5, 255.5, 300, 32767.5, 65535.5, 70000, 4294967295.5,
                          1e10, 1e40, numpy.nan, numpy.inf, -numpy.inf, 0.49999999999999994,
                          -0.49999999999999994, 2.4999999999999996])
    write_image(path, numpy.resize(values, (1, 20, 28)), gdal.GDT_Float64)


def overflowing32(path, below_half=False):
    """Float32 samples past the integer types' ranges, halves either side
    of 0, the infinities: no NaN (see above), and not the float just below
    a half, which GDAL 3.6 rounds to 1 as Int16 alone but to 0 in a run of
    them (its vectorised copy), where korvane-run rounds it to 1 as GDAL
    does for the other types."""
    values = numpy.array([-1e10, -70000.5, -32768.5, -2.5, -1.5, -0.5, 0, 0.5, 1.5, 2.5, 254.5,
                          255.5, 32767.5, 65535.5, 1e10, numpy.inf, -numpy.inf])
    if below_half:
        below = float(numpy.nextafter(numpy.float32(0.5), numpy.float32(0)))
        values = numpy.append(values, [below, -below])
    write_image(path, numpy.resize(values, (1, 10, 17)), gdal.GDT_Float32)


def band_facts(image):
    facts = []
    for band in range(1, image.RasterCount + 1):
        b = image.GetRasterBand(band)
        facts.append((gdal.GetDataTypeName(b.DataType), b.GetNoDataValue(),
                      b.GetMetadata(), b.GetUnitType(), b.GetScale(), b.GetOffset(),
                      gdal.GetColorInterpretationName(b.GetColorInterpretation())))
    return facts


def same_samples(a, b):
    return a.shape == b.shape and bool(numpy.all((a == b) | (numpy.isnan(a) & numpy.isnan(b))))


CONVERSIONS = (
    # (label, the input's maker, korvane-run's flags)
    ('16-bit to Byte, the bands\' own range', satellite, ['--ot', 'Byte', '--scale']),
    ('16-bit to Byte, a source range', satellite, ['--ot', 'Byte', '--scale', '300', '3000']),
    ('16-bit to Byte, both ranges', satellite,
     ['--ot', 'Byte', '--scale', '300', '3000', '10', '240']),
    ('16-bit to Byte, a range reversed', satellite, ['--ot', 'Byte', '--scale', '3000', '300']),
    ('16-bit to Byte, a range of one value', satellite, ['--ot', 'Byte', '--scale', '1000', '1000']),
    ('16-bit scaled, its own type', satellite, ['--scale', '0', '4000']),
    ('16-bit to Int16 below 0, halves', satellite,
     ['--ot', 'Int16', '--scale', '0', '4', '-10', '-8']),
    ('16-bit to Int16 past its range', satellite,
     ['--ot', 'Int16', '--scale', '0', '1000', '-40000', '40000']),
    ('16-bit to UInt32 scaled', satellite, ['--ot', 'UInt32', '--scale', '3', '7', '-3.3', '900.7']),
    ('16-bit to Float32 scaled', satellite, ['--ot', 'Float32', '--scale']),
    ('16-bit to Float64 scaled', satellite, ['--ot', 'Float64', '--scale', '100', '4000', '-1', '1']),
    ('16-bit to Byte, its range from STATISTICS items', lambda path: satellite(
        path, items={'STATISTICS_MINIMUM': '1000', 'STATISTICS_MAXIMUM': '2000',
                     'STATISTICS_MEAN': '1500'}), ['--ot', 'Byte', '--scale']),
    ('16-bit with nodata to Byte scaled', lambda path: satellite(path, nodata=4095),
     ['--ot', 'Byte', '--scale']),
    # A scaled nodata pixel takes the map's nodata, or 0 where it has none.
    ('16-bit with nodata given another, scaled', lambda path: satellite(path, nodata=4095),
     ['--ot', 'Byte', '--scale', '0', '3000', '--a-nodata', '7']),
    ('16-bit with nodata left out, scaled', lambda path: satellite(path, nodata=4095),
     ['--ot', 'Byte', '--scale', '0', '3000', '--a-nodata', 'none']),
    ('16-bit with nodata, a unit, scale and offset to Byte', lambda path: satellite(
        path, nodata=4095, unit='metre'), ['--ot', 'Byte']),
    ('16-bit with a unit and STATISTICS items that fit Int16', lambda path: satellite(
        path, unit='metre', items={'STATISTICS_MINIMUM': '120', 'STATISTICS_MAXIMUM': '4095'}),
     ['--ot', 'Int16']),
    ('16-bit with STATISTICS items past Byte\'s range', lambda path: satellite(
        path, unit='metre', items={'STATISTICS_MINIMUM': '120', 'STATISTICS_MAXIMUM': '4095'}),
     ['--ot', 'Byte']),
    ('16-bit with a unit and STATISTICS items to Float64', lambda path: satellite(
        path, unit='metre', items={'STATISTICS_MINIMUM': '120', 'STATISTICS_MAXIMUM': '4095'}),
     ['--ot', 'Float64']),
    ('16-bit with STATISTICS items, scaled', lambda path: satellite(
        path, unit='metre', items={'STATISTICS_MINIMUM': '120', 'STATISTICS_MAXIMUM': '4095'}),
     ['--scale', '0', '4095', '0', '1000']),
    # --scale given again is the next band's; bands past them are not
    # scaled, but every band's statistics and unit are left out.
    ('a scale a band, the third band\'s none', lambda path: satellite(
        path, unit='metre', items={'STATISTICS_MINIMUM': '120', 'STATISTICS_MAXIMUM': '4095'}),
     ['--ot', 'Byte', '--scale', '0', '4000', '--scale', '0', '1000']),
    ('a scale a band, the first its own range', satellite,
     ['--ot', 'Byte', '--scale', '--scale', '300', '3000', '0', '10']),
    ('a scale a band, its own type', satellite, ['--scale', '0', '4000', '--scale', '0', '1000']),
    ('a window scaled by the whole band\'s range', satellite,
     ['--ot', 'Byte', '--scale', '--srcwin', '20', '30', '100', '50']),
    ('bands 3 and 1 scaled', satellite, ['-b', '3', '-b', '1', '--ot', 'Byte', '--scale']),
    ('nodata -2.5 to Int16, rounded up', lambda path: write_image(
        path, numpy.array([[[-2.5, -1, 2.5, 7]]]), gdal.GDT_Float64, nodata=-2.5),
     ['--ot', 'Int16']),
    ('nodata NaN to Byte scaled', lambda path: write_image(
        path, numpy.array([[[numpy.nan, 1, 2, 5, -5]]]), gdal.GDT_Float64, nodata=numpy.nan),
     ['--ot', 'Byte', '--scale']),
    ('every pixel nodata, scaled', lambda path: write_image(
        path, numpy.full((1, 3, 3), 7.0), gdal.GDT_UInt16, nodata=7), ['--ot', 'Byte', '--scale']),
) + tuple((f'float64 past {name}\'s range', overflowing, ['--ot', name])
          for name in ('Byte', 'UInt16', 'Int16', 'UInt32', 'Int32', 'Float32')) + tuple(
    (f'float64 past {name}\'s range, scaled', overflowing,
     ['--ot', name, '--scale', '-1000', '1000', '-70000', '70000'])
    for name in ('Byte', 'UInt16', 'Int16', 'UInt32', 'Int32', 'Float32')) + tuple(
    (f'float32 past {name}\'s range', overflowing32, ['--ot', name])
    for name in ('Byte', 'UInt16', 'Int16', 'UInt32', 'Int32', 'Float64')) + tuple(
    (f'float32 just below a half to {name}', lambda path: overflowing32(path, True),
     ['--ot', name]) for name in ('Byte', 'UInt16', 'UInt32', 'Int32')) + (
    ('float32 scaled to UInt16, a sample just below a half', overflowing32,
     ['--ot', 'UInt16', '--scale', '0', '1', '0.4999999701976776', '1.4999999701976776']),)


def translate_options(flags):
    """gdal_translate's words for korvane-run's."""
    words = []
    for word in flags:
        words.append({'--ot': '-ot', '--scale': '-scale', '--srcwin': '-srcwin',
                      '--a-nodata': '-a_nodata'}.get(word, word))
    return words


gdal.PushErrorHandler('CPLQuietErrorHandler')
for label, make, flags in CONVERSIONS:
    checks += 1
    path = os.path.join(scratch, f'conversion-{checks}.tif')
    make(path)
    made = convert(path, *flags)
    if made is None:
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, options=translate_options(flags))
    if not same_samples(made.ReadAsArray().astype(float), peer.ReadAsArray().astype(float)):
        failures.append(f'{" ".join(flags)}, {label}: the map does not hold gdal_translate\'s '
                        'pixels')
    ours, theirs = band_facts(made), band_facts(peer)
    if '-b' in flags:
        # -b keeps each band's own colour, where gdal_translate makes its
        # first band grey whatever it was.
        ours, theirs = [facts[:-1] for facts in ours], [facts[:-1] for facts in theirs]
    if ours != theirs:
        failures.append(f'{" ".join(flags)}, {label}: the map\'s bands are {ours}, '
                        f'gdal_translate\'s {theirs}')
    made = peer = None
gdal.PopErrorHandler()

# A 16-bit RGB PNG read from a pipe, scaled by its own range (a first pass
# before any pixel is sent), and made Int16 bands that stay red, green and
# blue; against gdal_translate of the same pixels in one tile, since GDAL
# reads a PNG a line a block.
for flags in (['--ot', 'Byte', '--scale'], ['--ot', 'Int16']):
    checks += 1
    path = os.path.join(scratch, f'conversion-{checks}.png')
    satellite(path + '.tif')
    gdal.GetDriverByName('PNG').CreateCopy(path, gdal.Open(path + '.tif'))
    with open(path, 'rb') as given:
        result = subprocess.run([run, '-q', *flags, '-', path + '.map.tif'], stdin=given,
                                capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f'{" ".join(flags)} from a pipe: {result.returncode}, {result.stderr}')
        continue
    made = gdal.Open(path + '.map.tif')
    peer = gdal.Translate(path + '.gdal.tif', path + '.tif', options=translate_options(flags))
    if not numpy.array_equal(made.ReadAsArray(), peer.ReadAsArray()):
        failures.append(f'{" ".join(flags)} from a pipe: the map does not hold gdal_translate\'s '
                        'pixels')
    # The colours, the PNG's own.
    peer = gdal.Translate(path + '.gdal-png.tif', path, options=translate_options(flags))
    if band_facts(made) != band_facts(peer):
        failures.append(f'{" ".join(flags)} from a pipe: the map\'s bands are {band_facts(made)}, '
                        f'gdal_translate\'s {band_facts(peer)}')
    made = peer = None

# A band holding infinities, scaled by its own range: the range of its
# finite samples, the infinities clipped to the destination's ends, as
# gdal_translate -scale given that range makes it. gdal_translate's own
# least and greatest of such a band, where it reads every pixel, are the
# infinities, and every pixel of its map is then 0.
path = os.path.join(scratch, 'conversion-infinite.tif')
infinite = numpy.array([[[-numpy.inf, numpy.inf, 1, 5, 9, -3, numpy.nan, -9999, 2.5],
                         [4, 7, numpy.inf, 0.5, -2, 8, 3, 6, -numpy.inf]]], numpy.float32)
write_image(path, infinite, gdal.GDT_Float32, nodata=-9999)
for name in ('Byte', 'Int16', 'Float32'):
    checks += 1
    made = convert(path, '--ot', name, '--scale')
    if made is None:
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, options=['-ot', name, '-scale', '-3', '9'])
    if not same_samples(made.ReadAsArray().astype(float), peer.ReadAsArray().astype(float)) or \
            band_facts(made) != band_facts(peer):
        failures.append(f'--ot {name} --scale of infinities: the map holds '
                        f'{made.ReadAsArray().tolist()}, gdal_translate -scale -3 9 '
                        f'{peer.ReadAsArray().tolist()}')
    made = peer = None

# --scale given more times than the map has bands is refused, as
# gdal_translate refuses it; -b's bands are the map's.
path = os.path.join(scratch, 'conversion-scales.tif')
satellite(path)
for flags, words in ((['--scale', '--scale', '--scale', '--scale'], 'given 4 times, more than '
                      'the 3 bands of the map'),
                     (['-b', '2', '--scale', '0', '9', '--scale'], 'given 2 times, more than the '
                      '1 band of the map')):
    checks += 1
    result = subprocess.run([run, '-q', *flags, path, path + '.map.tif'], capture_output=True,
                            text=True)
    try:
        peer = gdal.Translate(path + '.gdal.tif', path, options=translate_options(flags))
    except RuntimeError:
        peer = None
    if result.returncode != 1 or words not in result.stderr or os.path.exists(path + '.map.tif') \
            or peer is not None:
        failures.append(f'{" ".join(flags)}: {result.returncode}, {result.stderr}, '
                        f'gdal_translate {"refuses" if peer is None else "makes a map"}')
    peer = None

# The summary says a nodata value the conversion changed is the image's
# converted; one it leaves as it is, the image's own.
path = os.path.join(scratch, 'conversion-infinite.tif')
for flags, said in ((['--ot', 'Byte', '--scale'], "nodata 0, the image's -9999 converted to the "
                     "map's samples\n"),
                    (['--ot', 'Int16'], "nodata -9999 from the image's GDAL tag\n")):
    checks += 1
    result = subprocess.run([run, *flags, path, path + '.said.tif'], capture_output=True,
                            text=True)
    if result.returncode != 0 or said not in result.stdout + result.stderr:
        failures.append(f'{" ".join(flags)} of nodata -9999: {result.returncode}, the summary is '
                        f'{result.stdout + result.stderr!r}, not {said!r}')

# What --ot and --scale refuse, before any map is made.
path = os.path.join(scratch, 'conversion-refused.tif')
satellite(path)
for flags, words in ((['--ot', 'Int64'], "--ot takes Byte, UInt16, Int16, UInt32, Int32, "
                      "Float32 or Float64, not 'Int64'"),
                     (['--scale', '1'], '1 number was given'),
                     (['--scale', '1', '2', '3'], '3 numbers were given'),
                     (['--scale', '1e17', '1e17'], 'the same value, too large'),
                     (['--scale', '0', '1e400'], "--scale's values are finite numbers, not "
                      "'1e400'"),
                     (['--scale', 'nan', '1'], "--scale's values are finite numbers, not 'nan'"),
                     (['--scale', '0', '1', '0', '-inf'], "finite numbers, not '-inf'"),
                     # GDAL takes any value but Point for Area.
                     (['--mo', 'AREA_OR_POINT=Pixel'], "--mo AREA_OR_POINT takes Area or Point "
                      "(any case), not 'Pixel'")):
    checks += 1
    if os.path.exists(path + '.map.tif'):
        os.remove(path + '.map.tif')
    result = subprocess.run([run, '-q', *flags, path, path + '.map.tif'], capture_output=True,
                            text=True)
    if result.returncode != 2 or words not in result.stderr or os.path.exists(path + '.map.tif'):
        failures.append(f'{" ".join(flags)}: {result.returncode}, {result.stderr}')
# An internal mask, carried as alpha, stays the mask: the bands scaled or
# converted as gdal_translate's, GDAL's mask of the map its mask of the
# input; a type whose alpha a map cannot hold as a mask is refused.
path = os.path.join(scratch, 'conversion-masked.tif')
shown = masked_tiff(path, 3, gdal.GDT_UInt16, ['PHOTOMETRIC=RGB'])
for flags in (['--ot', 'Byte', '--scale', '0', '600', '10', '20'], ['--ot', 'Byte'],
              ['--scale', '0', '600', '100', '200']):
    checks += 1
    made = convert(path, *flags)
    if made is None:
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, options=translate_options(flags))
    if (not numpy.array_equal(made.ReadAsArray()[:3], peer.ReadAsArray())
            or not numpy.array_equal(made.GetRasterBand(1).GetMaskBand().ReadAsArray(), shown)):
        failures.append(f'{" ".join(flags)} of a masked image: the map does not hold '
                        'gdal_translate\'s pixels and mask')
    made = peer = None
checks += 1
result = subprocess.run([run, '-q', '--ot', 'Int16', path, path + '.int16.tif'],
                        capture_output=True, text=True)
if result.returncode != 1 or 'internal mask is carried as alpha of Byte or UInt16' not in \
        result.stderr:
    failures.append(f'--ot Int16 of a masked image: {result.returncode}, {result.stderr}')

# Signed bytes keep their sign: the map holds the values GDAL reads from
# the input, where gdal_translate 3.6, whose signed bytes are bytes with
# PIXELTYPE=SIGNEDBYTE, converts -1 to 255 (GDAL 3.7's Int8 keeps -1).
checks += 1
path = os.path.join(scratch, 'conversion-int8.tif')
write_image(path, numpy.array([[[0, 1, 127, 128, 255]]], numpy.uint8), gdal.GDT_Byte,
            ['PIXELTYPE=SIGNEDBYTE'])
made = convert(path, '--ot', 'Int16')
if made is not None:
    want = gdal.Open(path).ReadAsArray().astype(numpy.int16)
    if gdal.GetDataTypeName(made.GetRasterBand(1).DataType) != 'Int16' or \
            not numpy.array_equal(made.ReadAsArray(), want):
        failures.append(f'--ot Int16 of signed bytes: {made.ReadAsArray()}, GDAL reads {want}')
    made = None

# A palette's indices are not converted (gdal_translate would scale them
# and keep the palette), but --ot Byte leaves them as they are.
path = os.path.join(scratch, 'conversion-palette.tif')
palette = gdal.GetDriverByName('GTiff').Create(path, 8, 8, 1, gdal.GDT_Byte)
table = gdal.ColorTable()
for index in range(4):
    table.SetColorEntry(index, (60 * index, 10, 200 - 40 * index, 255))
palette.GetRasterBand(1).SetColorTable(table)
palette.GetRasterBand(1).WriteArray(numpy.arange(64, dtype=numpy.uint8).reshape(8, 8) % 4)
palette = None
for flags, status in ((['--ot', 'UInt16'], 1), (['--scale'], 1), (['--ot', 'Byte'], 0)):
    checks += 1
    result = subprocess.run([run, '-q', *flags, path, path + '.map.tif'], capture_output=True,
                            text=True)
    if result.returncode != status or (status and "a palette's indices" not in result.stderr):
        failures.append(f'{" ".join(flags)} of a palette: {result.returncode}, {result.stderr}')

# GDAL's mask beside an image, INPUT.msk (GDAL writes it so where the mask
# is not internal, and for PNGs), is carried as an internal one: GDAL reads
# the map's mask as it reads the input's, through strips and lines of both
# past the readers' pieces. A mask of each band is refused by name.
SIDECARS = (
    ('RGB TIFF', 'GTiff', 3, ['PHOTOMETRIC=RGB'], gdal.GMF_PER_DATASET, [], 4),
    ('RGB TIFF beside nodata', 'GTiff', 3, ['PHOTOMETRIC=RGB'], gdal.GMF_PER_DATASET,
     ['--nodata', '7'], 3),
    ('a grey PNG', 'PNG', 1, [], gdal.GMF_PER_DATASET, [], 1),
    ('masks of each band', 'GTiff', 3, ['PHOTOMETRIC=RGB'], 0, [], None),
)
for label, driver, bands, options, flags, given_flags, map_bands in SIDECARS:
    checks += 1
    path = os.path.join(scratch, f'sidecar-{checks}.' + ('png' if driver == 'PNG' else 'tif'))
    for old in (path, path + '.msk', path + '.map.tif'):
        if os.path.exists(old):
            os.remove(old)
    rows, columns = numpy.mgrid[0:900, 0:700]
    image = gdal.GetDriverByName('MEM').Create('', 700, 900, bands)
    for band in range(bands):
        image.GetRasterBand(band + 1).WriteArray((rows // 3 + columns // 5 + 40 * band) % 256)
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', 'NO')
    made = gdal.GetDriverByName(driver).CreateCopy(path, image, options=options)
    image = None
    shown = ((rows // 7 + columns // 11) % 3 != 0).astype(numpy.uint8) * 255
    if flags == gdal.GMF_PER_DATASET:
        made.CreateMaskBand(flags)
        made.GetRasterBand(1).GetMaskBand().WriteArray(shown)
    else:
        for band in range(1, bands + 1):
            made.GetRasterBand(band).CreateMaskBand(flags)
            made.GetRasterBand(band).GetMaskBand().WriteArray(shown)
    made = None
    gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', None)
    given = gdal.Open(path)
    if not os.path.exists(path + '.msk') or given.GetRasterBand(1).GetMaskFlags() != flags:
        failures.append(f'mask beside the image, {label}: GDAL wrote no such mask')
        continue
    pixels = given.ReadAsArray()
    given = None
    if map_bands is None:
        refusal = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True,
                                 text=True)
        if (refusal.returncode != 1 or 'is a mask of each band' not in refusal.stderr or
                os.path.exists(path + '.map.tif')):
            failures.append(f'mask beside the image, {label}: {refusal.returncode}, '
                            f'{refusal.stderr}')
        continue
    made = convert(path, *given_flags)
    if made is None:
        continue
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    colours = numpy.array([made.GetRasterBand(k).ReadAsArray()
                           for k in range(1, min(bands, made.RasterCount) + 1)])
    if made.RasterCount != map_bands or not numpy.array_equal(read, shown):
        failures.append(f'mask beside the image, {label}: {made.RasterCount} bands, '
                        f'{int((read != shown).sum())} mask pixels differ from the input\'s')
    elif not numpy.array_equal(colours.reshape(pixels.shape), pixels):
        failures.append(f'mask beside the image, {label}: the pixels differ from the input\'s')
    made = None

# A mask beside the image that is not of its size is refused, saying both
# sizes (GDAL reads no mask of it).
checks += 1
path = os.path.join(scratch, 'sidecar-other-size.tif')
other = os.path.join(scratch, 'sidecar-smaller.tif')
for old in (path, other, path + '.msk', other + '.msk', path + '.map.tif'):
    if os.path.exists(old):
        os.remove(old)
image = gdal.GetDriverByName('GTiff').Create(path, 70, 90, 1)
image.GetRasterBand(1).Fill(5)
image = None
gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', 'NO')
image = gdal.GetDriverByName('GTiff').Create(other, 35, 45, 1)
image.CreateMaskBand(gdal.GMF_PER_DATASET)
image.GetRasterBand(1).GetMaskBand().Fill(255)
image = None
gdal.SetConfigOption('GDAL_TIFF_INTERNAL_MASK', None)
os.rename(other + '.msk', path + '.msk')
refusal = subprocess.run([run, '-q', path, path + '.map.tif'], capture_output=True, text=True)
if (refusal.returncode != 1 or 'it is 35 x 45 pixels, the image 70 x 90' not in refusal.stderr
        or os.path.exists(path + '.map.tif')):
    failures.append(f'a mask beside the image of another size: {refusal.returncode}, '
                    f'{refusal.stderr}')

# Bands taken with -b keep the image's mask, as gdal_translate -b keeps it:
# the mask's alpha is no band of the image's, so it follows those chosen,
# which GDAL must then read it beside (one or three), else it is refused.
checks += 1
path = os.path.join(scratch, 'masked-bands-taken.tif')
shown = masked_tiff(path, 3, gdal.GDT_UInt16, [])
for bands, words in (([1], None), ([3, 2, 1], None), ([1, 2], 'with an internal mask cannot'),
                     ([4], 'there is no band 4; the image has 3 bands')):
    checks += 1
    flags = [word for band in bands for word in ('-b', str(band))]
    if os.path.exists(path + '.map.tif'):
        os.remove(path + '.map.tif')
    if words is not None:
        refusal = subprocess.run([run, '-q', *flags, path, path + '.map.tif'],
                                 capture_output=True, text=True)
        if refusal.returncode != 1 or words not in refusal.stderr:
            failures.append(f'masked bands {bands}: {refusal.returncode}, {refusal.stderr}')
        continue
    peer = gdal.Translate(path + '.gdal.tif', path, format='COG', bandList=bands)
    want, want_mask = peer.ReadAsArray(), peer.GetRasterBand(1).GetMaskBand().ReadAsArray()
    peer = None
    made = convert(path, *flags)
    if made is None:
        continue
    got = made.ReadAsArray().reshape(made.RasterCount, 200, 300)[:len(bands)]
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    if not numpy.array_equal(got, want.reshape(len(bands), 200, 300)) or not numpy.array_equal(
            read, want_mask) or not numpy.array_equal(read, shown):
        failures.append(f'masked bands {bands}: the map\'s bands or mask differ from '
                        'gdal_translate -b\'s')

# JPEG and lossy WebP over a mask: the colours hidden by it near its edge
# are filled from the shown ones before coding, so the shown pixels of the
# edge's blocks are as close to the input as the interior's (GDAL's COG
# codes the black under the mask with them: 2.3 x the interior's error
# here) and the hidden ones are no longer black. The mask GDAL reads is the
# input's.
def grown(mask, steps):
    out = mask.copy()
    for _ in range(steps):
        step = out.copy()
        step[1:] |= out[:-1]
        step[:-1] |= out[1:]
        step[:, 1:] |= out[:, :-1]
        step[:, :-1] |= out[:, 1:]
        out = step
    return out


rows, cols = numpy.mgrid[0:512, 0:512]
angle = numpy.arctan2(rows - 256.0, cols - 256.0)
shown = numpy.hypot(rows - 256.0, cols - 256.0) < 190 * (1 + 0.15 * numpy.sin(5 * angle))
noise = numpy.random.default_rng(8).normal(0, 5, size=(3, 512, 512))
colours = numpy.stack([40 + 170 * smooth_field(512, 20 + b) for b in range(3)]) + noise
colours = numpy.where(shown, numpy.clip(colours, 0, 255), 0).astype(numpy.uint8)
near = shown & grown(~shown, 4)
interior = shown & ~grown(~shown, 16)
hidden_near = ~shown & grown(shown, 4)
path = os.path.join(scratch, 'edge-masked.tif')
write_image(path, numpy.concatenate([colours, numpy.where(shown, 255, 0)[None].astype(numpy.uint8)]),
            options=['PHOTOMETRIC=RGB', 'ALPHA=YES'])
for codec in ('jpeg', 'webp'):
    checks += 1
    made = convert(path, '--compress', codec, '--quality', '75')
    if made is None:
        continue
    read = made.GetRasterBand(1).GetMaskBand().ReadAsArray()
    got = made.ReadAsArray()[:3].astype(numpy.float64)
    error = numpy.abs(got - colours).mean(axis=0)
    ratio = error[near].mean() / error[interior].mean()
    black = (got[:, hidden_near].max(axis=0) == 0).mean()
    if not numpy.array_equal(read != 0, shown):
        failures.append(f'{codec} over a mask: {int(((read != 0) != shown).sum())} mask pixels '
                        f'differ from the input\'s')
    elif ratio > 1.25 or black > 0.01:
        failures.append(f'{codec} over a mask: the error at its edge is {ratio:.2f} x the '
                        f'interior\'s, {100 * black:.1f} % of the hidden pixels beside it black')
    made = None

# JPEG and WebP maps take no more bytes than GDAL's COG of the same tiles,
# quality and pixels, and are as close to the image: past the image's edge
# a tile holds zeros as GDAL's do, with JPEG the edge's pixels repeated to
# the end of the block the edge crosses (fewer bytes, no step to code).
def tile_bytes(dataset):
    band = dataset.GetRasterBand(1)
    width, height = band.GetBlockSize()
    return sum(int(band.GetMetadataItem(f'BLOCK_SIZE_{x}_{y}', 'TIFF'))
               for y in range((band.YSize + height - 1) // height)
               for x in range((band.XSize + width - 1) // width))


noise = numpy.random.default_rng(9).normal(0, 6, size=(3, 500, 600))
colours = numpy.stack([30 + 190 * smooth_field(600, 30 + b)[:500] for b in range(3)]) + noise
colours = numpy.clip(colours, 0, 255).astype(numpy.uint8)
path = os.path.join(scratch, 'edge-tiles.tif')
write_image(path, colours, options=['PHOTOMETRIC=RGB'])
for codec in ('jpeg', 'webp'):
    checks += 1
    peer = gdal.Translate(path + f'.{codec}.gdal.tif', path, format='COG',
                          creationOptions=[f'COMPRESS={codec.upper()}', 'QUALITY=75',
                                           'BLOCKSIZE=256'])
    want, want_error = tile_bytes(peer), numpy.abs(peer.ReadAsArray() - colours.astype(float)).mean()
    peer = None
    made = convert(path, '--compress', codec, '--quality', '75', '--blocksize', '256')
    if made is None:
        continue
    got, got_error = tile_bytes(made), numpy.abs(made.ReadAsArray() - colours.astype(float)).mean()
    if got > want or got_error > want_error * 1.001:
        failures.append(f'{codec}: the main image takes {got} bytes at an error of {got_error:.3f}, '
                        f'GDAL\'s {want} at {want_error:.3f}')
    made = None

for failure in failures:
    print(failure)
print(f'{len(SYSTEMS) + 8 + checks - len(failures)} passed, {len(failures)} failed')
sys.exit(1 if failures else 0)
