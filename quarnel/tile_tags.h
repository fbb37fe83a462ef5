// The tags that say how a directory's tiles are stored, set alike on the
// map's directories and on the tile encoder's private libtiff handle, so
// the tiles coded are those the map describes.
#ifndef KORVANE_QUARNEL_TILE_TAGS_H_
#define KORVANE_QUARNEL_TILE_TAGS_H_

#include <cstdint>
#include <vector>

#include "quarnel/tile_format.h"

typedef struct tiff TIFF;

namespace korvane::quarnel {

// Sets an image of `width` x `height` pixels in tiles of `format`: its
// samples, planar configuration, sample format, compression, photometric,
// predictor, and `extraSamples` (EXTRASAMPLE_*, one a sample beyond the
// colours; none where empty). False where libtiff refuses one.
bool setTileTags(TIFF* tiff, const TileFormat& format, std::uint32_t width, std::uint32_t height,
                 const std::vector<std::uint16_t>& extraSamples);

}  // namespace korvane::quarnel

#endif  // KORVANE_QUARNEL_TILE_TAGS_H_
