// The alignment's tile grid, kept apart from the driver so its layout can be
// checked on its own. Internal to tv_align.
#pragma once

#include <vector>

namespace tv::align {

// Detection region of a tile: the tile plus a 20-pixel margin inside the
// frame.
struct TileRegion {
    int left, top, width, height;
};

struct TileGrid {
    int tileW = 0, tileH = 0;  // at most 1024 x 1024
    int columns = 0, rows = 0;
    int budget = 0;           // matches per tile
    std::vector<int> x0, y0;  // tile origins, row-major
    std::vector<TileRegion> regions;
};

// Tiles of at most 1024 pixels a side over w x h (a remainder above 256
// pixels gets a tile of its own), pushed down to the bottom edge and centred
// horizontally; the per-tile share of maxMatches. False when the grid is
// empty (w or h not positive).
bool make_tile_grid(int w, int h, int maxMatches, TileGrid& grid);

}  // namespace tv::align
