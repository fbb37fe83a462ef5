#!/usr/bin/env python3
"""korvane-run --tiling-scheme lays the map on a tile matrix set's tiles as
GDAL's COG driver does (gdal_translate -of COG -co TILING_SCHEME=...): for
each case of the table the map's size, geotransform (to 1e-9 relative),
coordinate system and overview sizes are those of GDAL's COG of the same
input (a footprint past the set's bounds cut to them) with the same scheme, zoom level, strategy and aligned levels. A
source without a coordinate system, an unknown scheme and the scheme's
flags without one are refused in one line, leaving no map. Skipped (exit
77) where GDAL's Python bindings are missing.

Usage: gdal_tiling.py KORVANE_RUN SCRATCH_FOLDER
"""
import json
import os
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
os.makedirs(scratch, exist_ok=True)
os.chdir(scratch)
failures = []
checks = 0


def image(path, epsg, transform, width, height):
    """An RGB GeoTIFF of a gradient, placed by `transform` in `epsg` (none: unplaced)."""
    made = gdal.GetDriverByName('GTiff').Create(path, width, height, 3, gdal.GDT_Byte)
    if epsg is not None:
        made.SetGeoTransform(transform)
        system = osr.SpatialReference()
        system.ImportFromEPSG(epsg)
        made.SetProjection(system.ExportToWkt())
    ramp = numpy.indices((height, width)).sum(0)
    for band in range(3):
        made.GetRasterBand(band + 1).WriteArray(((ramp * (band + 1)) % 256).astype('uint8'))
    made = None


# UTM 33N at 60 degrees north, where the auto strategy takes the lower
# level, and at 48.5 north, where it takes the upper.
image('north.tif', 32633, (500000, 30, 0, 6650000, 0, -30), 600, 500)
image('south.tif', 32633, (500000, 30, 0, 5370000, 0, -30), 600, 500)
image('unplaced.tif', None, None, 64, 64)
# Past Web Mercator's 85.05 degrees north: cut at the set's bounds.
image('far-north.tif', 32633, (400000, 1000, 0, 9700000, 0, -1000), 300, 300)
# New Zealand's grid, whose levels step 2.5 x in places and whose system
# gives northing first, and the same grid of 512-pixel tiles.
image('nz.tif', 2193, (1750000, 50, 0, 5920000, 0, -50), 700, 600)
NZTM = os.path.join(gdal.GetConfigOption('GDAL_DATA') or '/usr/share/gdal', 'tms_NZTM2000.json')
with open(NZTM) as file:
    nztm = json.load(file)
for matrix in nztm['tileMatrix']:
    matrix['tileWidth'] = matrix['tileHeight'] = 512
with open('nztm512.json', 'w') as file:
    json.dump(nztm, file)
# A geographic set, latitude first: its scale denominators speak of degrees
# of the major axis's arc.
with open('crs84.json', 'w') as file:
    json.dump({'type': 'TileMatrixSetType', 'identifier': 'Crs84', 'supportedCRS':
               'http://www.opengis.net/def/crs/EPSG/0/4326', 'tileMatrix': [
                   {'type': 'TileMatrixType', 'identifier': str(level),
                    'scaleDenominator': 279541132.0143589 / 2 ** level,
                    'topLeftCorner': [90, -180], 'tileWidth': 256, 'tileHeight': 256,
                    'matrixWidth': 2 << level, 'matrixHeight': 1 << level}
                   for level in range(18)]}, file)
with open('truncated.json', 'w') as file:
    file.write(open(NZTM).read()[:900])
with open('levelless.json', 'w') as file:
    json.dump({'type': 'TileMatrixSetType', 'supportedCRS':
               'http://www.opengis.net/def/crs/EPSG/0/2193'}, file)

# korvane-run's flags, and GDAL's creation options for the same grid.
CASES = [
    ('WebMercatorQuad, auto (lower)', 'north.tif', ['--tiling-scheme', 'WebMercatorQuad'],
     ['TILING_SCHEME=GoogleMapsCompatible']),
    ('WebMercatorQuad, auto (upper)', 'south.tif', ['--tiling-scheme', 'WebMercatorQuad'],
     ['TILING_SCHEME=GoogleMapsCompatible']),
    ('GoogleMapsCompatible, lower', 'south.tif',
     ['--tiling-scheme', 'GoogleMapsCompatible', '--zoom-level-strategy', 'lower'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ZOOM_LEVEL_STRATEGY=LOWER']),
    ('WebMercatorQuad, upper', 'north.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level-strategy', 'upper'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ZOOM_LEVEL_STRATEGY=UPPER']),
    ('WebMercatorQuad past 85 degrees north', 'far-north.tif',
     ['--tiling-scheme', 'WebMercatorQuad'], ['TILING_SCHEME=GoogleMapsCompatible']),
    ('WebMercatorQuad, --zoom-level 13', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level', '13'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ZOOM_LEVEL=13']),
    ('WebMercatorQuad, --zoom-level 3', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level', '3'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ZOOM_LEVEL=3']),
    ('WorldCRS84Quad', 'south.tif', ['--tiling-scheme', 'WorldCRS84Quad'],
     ['TILING_SCHEME=InspireCRS84Quad']),
    ('InspireCRS84Quad, upper', 'north.tif',
     ['--tiling-scheme', 'InspireCRS84Quad', '--zoom-level-strategy', 'upper'],
     ['TILING_SCHEME=InspireCRS84Quad', 'ZOOM_LEVEL_STRATEGY=UPPER']),
    ('WorldCRS84Quad, --zoom-level 12', 'south.tif',
     ['--tiling-scheme', 'WorldCRS84Quad', '--zoom-level', '12'],
     ['TILING_SCHEME=InspireCRS84Quad', 'ZOOM_LEVEL=12']),
    ('WebMercatorQuad, --aligned-levels 2', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--aligned-levels', '2'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ALIGNED_LEVELS=2']),
    ('WebMercatorQuad, --aligned-levels 4', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--aligned-levels', '4'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ALIGNED_LEVELS=4']),
    # More aligned levels than the zoom level has above it: as many as it has.
    ('WebMercatorQuad, --zoom-level 3 --aligned-levels 6', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level', '3', '--aligned-levels', '6'],
     ['TILING_SCHEME=GoogleMapsCompatible', 'ZOOM_LEVEL=3', 'ALIGNED_LEVELS=6']),
    ('NZTM2000', 'nz.tif', ['--tiling-scheme', NZTM], [f'TILING_SCHEME={NZTM}']),
    # Differs on purpose past a 2.5 x step (marked HALVED): the map's
    # overviews are halvings, as the map's pyramid is made 2:1, where GDAL
    # resamples each to the next level's pixel size (1536 x 1280 to
    # 614 x 512); the map's main level and grid are GDAL's all the same.
    ('NZTM2000, upper HALVED', 'nz.tif', ['--tiling-scheme', NZTM, '--zoom-level-strategy', 'upper'],
     [f'TILING_SCHEME={NZTM}', 'ZOOM_LEVEL_STRATEGY=UPPER']),
    # Across a 2.5 x step: five tiles of the map's level make two above.
    ('NZTM2000, --zoom-level 9 --aligned-levels 2 HALVED', 'nz.tif',
     ['--tiling-scheme', NZTM, '--zoom-level', '9', '--aligned-levels', '2'],
     [f'TILING_SCHEME={NZTM}', 'ZOOM_LEVEL=9', 'ALIGNED_LEVELS=2']),
    ('NZTM2000, --aligned-levels 3', 'nz.tif', ['--tiling-scheme', NZTM, '--aligned-levels', '3'],
     [f'TILING_SCHEME={NZTM}', 'ALIGNED_LEVELS=3']),
    ('NZTM2000 of 512-pixel tiles', 'nz.tif', ['--tiling-scheme', 'nztm512.json'],
     ['TILING_SCHEME=nztm512.json']),
    ('a geographic set of a file', 'south.tif', ['--tiling-scheme', 'crs84.json'],
     ['TILING_SCHEME=crs84.json']),
    ('WorldCRS84Quad, --aligned-levels 3', 'north.tif',
     ['--tiling-scheme', 'WorldCRS84Quad', '--aligned-levels', '3'],
     ['TILING_SCHEME=InspireCRS84Quad', 'ALIGNED_LEVELS=3']),
]


def grid_of(dataset):
    band = dataset.GetRasterBand(1)
    overviews = [(band.GetOverview(k).XSize, band.GetOverview(k).YSize)
                 for k in range(band.GetOverviewCount())]
    return (dataset.RasterXSize, dataset.RasterYSize), dataset.GetGeoTransform(), overviews


for label, source, flags, creation in CASES:
    checks += 1
    result = subprocess.run([run, '-q', *flags, source, 'ours.tif'], capture_output=True,
                            text=True)
    if result.returncode != 0:
        failures.append(f'{label}: korvane-run failed: {result.stderr.strip()}')
        continue
    options = ['-q', '-of', 'COG']
    for option in creation:
        options += ['-co', option]
    subprocess.run(['gdal_translate', *options, source, 'gdal.tif'], check=True,
                   capture_output=True)
    ours, theirs = gdal.Open('ours.tif'), gdal.Open('gdal.tif')
    (size, transform, overviews) = grid_of(ours)
    (gdal_size, gdal_transform, gdal_overviews) = grid_of(theirs)
    if label.endswith('HALVED'):
        width, height = gdal_size
        gdal_overviews = []
        while width > 256 or height > 256:
            width, height = (width + 1) // 2, (height + 1) // 2
            gdal_overviews.append((width, height))
    if size != gdal_size:
        failures.append(f'{label}: size {size}, GDAL\'s {gdal_size}')
    scale = max(abs(v) for v in gdal_transform)
    if any(abs(a - b) > 1e-9 * max(abs(b), scale * 1e-6)
           for a, b in zip(transform, gdal_transform)):
        failures.append(f'{label}: geotransform {transform}, GDAL\'s {gdal_transform}')
    if overviews != gdal_overviews:
        failures.append(f'{label}: overviews {overviews}, GDAL\'s {gdal_overviews}')
    system, gdal_system = ours.GetSpatialRef(), theirs.GetSpatialRef()
    if system is None or not system.IsSame(gdal_system):
        failures.append(f'{label}: system {system and system.GetName()}, GDAL\'s '
                        f'{gdal_system.GetName()}')
    block = ours.GetRasterBand(1).GetBlockSize()
    if block != theirs.GetRasterBand(1).GetBlockSize():
        failures.append(f'{label}: tiles {block}, GDAL\'s '
                        f'{theirs.GetRasterBand(1).GetBlockSize()}')

# Refusals: one line naming the fault (and the usage line for a usage
# error, exit 2), no map left.
REFUSALS = [
    ('a source without a system', 'unplaced.tif', ['--tiling-scheme', 'WebMercatorQuad'],
     'no coordinate system'),
    ('an unknown scheme', 'south.tif', ['--tiling-scheme', 'MercatorQuadrille'],
     "not 'MercatorQuadrille'"),
    ('GoogleCRS84Quad, another scheme', 'south.tif', ['--tiling-scheme', 'GoogleCRS84Quad'],
     "not 'GoogleCRS84Quad'"),
    ('a tile matrix set cut short', 'nz.tif', ['--tiling-scheme', 'truncated.json'],
     "'truncated.json': it is not JSON"),
    ('a tile matrix set without levels', 'nz.tif', ['--tiling-scheme', 'levelless.json'],
     'no supportedCRS and tileMatrix'),
    ('a tile matrix set that is not there', 'nz.tif', ['--tiling-scheme', 'absent.json'],
     "'absent.json': No such file"),
    ('a zoom level past the last', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level', '25'], '0 to 24'),
    ('an unknown strategy', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--zoom-level-strategy', 'nearest'],
     "not 'nearest'"),
    ('a zoom level without a scheme', 'south.tif', ['--zoom-level', '5'], '--tiling-scheme'),
    ('a scheme with --t-srs', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--t-srs', 'EPSG:3857'], '--t-srs'),
    ('other tiles than the scheme\'s', 'south.tif',
     ['--tiling-scheme', 'WebMercatorQuad', '--blocksize', '512'], '256'),
]
for label, source, flags, words in REFUSALS:
    checks += 1
    if os.path.exists('refused.tif'):
        os.remove('refused.tif')
    result = subprocess.run([run, '-q', *flags, source, 'refused.tif'], capture_output=True,
                            text=True)
    lines = result.stderr.strip().splitlines()
    usage = 1 if result.returncode == 2 else 0
    if (result.returncode not in (1, 2) or len(lines) != 1 + usage or words not in lines[0] or
            (usage and not lines[1].startswith('usage: korvane-run'))):
        failures.append(f'refusing {label}: exit {result.returncode}, said {result.stderr!r}')
    if os.path.exists('refused.tif'):
        failures.append(f'refusing {label}: a map was left')

for failure in failures:
    print('FAIL', failure)
print(f'{len(failures)} failures in {checks} checks' if failures else
      f'all {checks} checks passed')
sys.exit(1 if failures else 0)
