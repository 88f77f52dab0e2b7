// Selection maps for the tests of the operators that honour selections: each
// pixel holds a strength byte, then the index of its selection (255: none).
#pragma once

#include <cstdint>
#include <vector>

namespace opstest {

struct SelectionCell {
    uint8_t strength;
    uint8_t index;
};

// A w x h map whose columns come in bands `band` pixels wide, band k set to
// bands[k]; columns past the last band have no selection.
inline std::vector<uint8_t> banded_selection_map(int w, int h, int band,
                                                 const std::vector<SelectionCell>& bands) {
    std::vector<uint8_t> map(size_t(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t k = size_t(x / band);
            const SelectionCell c = k < bands.size() ? bands[k] : SelectionCell{0, 255};
            map[(size_t(y) * w + x) * 2] = c.strength;
            map[(size_t(y) * w + x) * 2 + 1] = c.index;
        }
    return map;
}

}  // namespace opstest
