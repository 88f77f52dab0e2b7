#include "wq_walk_guard.h"

#include <algorithm>
#include <iterator>

namespace tv {

namespace {
// Per thread, so concurrent readers never see each other's figures.
thread_local MetadataWalkStats t_last;
}  // namespace

MetadataWalkStats last_metadata_walk() {
    return t_last;
}

MetadataWalk::MetadataWalk(int64_t fileSize, int64_t headerStart, int64_t headerEnd)
    : size_(std::max<int64_t>(fileSize, 0)) {
    // Directories that do not overlap hold at most one entry per 12 bytes;
    // the margin covers the entries of a last directory cut by the end of
    // the file, which are tried before the walk notices.
    stats_.entryBudget = size_ / 12 + 16;
    if (headerEnd > headerStart) claimed_[headerStart] = headerEnd;
}

MetadataWalk::~MetadataWalk() {
    t_last = stats_;
}

bool MetadataWalk::claim(int64_t start, int64_t length) {
    if (start < 0 || start >= size_ || length <= 0) {
        ++stats_.refused;
        return false;
    }
    const int64_t end = start + std::min(length, size_ - start);
    // The first claim starting at or after `end` and the one before it are
    // the only ones that can overlap [start, end).
    auto next = claimed_.lower_bound(end);
    if (next != claimed_.begin()) {
        auto prev = std::prev(next);
        if (prev->second > start) {
            ++stats_.refused;
            return false;
        }
    }
    claimed_.emplace(start, end);
    ++stats_.directories;
    return true;
}

bool MetadataWalk::inside_claim(int64_t pos) {
    auto next = claimed_.upper_bound(pos);
    if (next == claimed_.begin() || std::prev(next)->second <= pos) return false;
    ++stats_.refused;
    return true;
}

bool MetadataWalk::enter_directory(int64_t start, uint32_t count) {
    return claim(start, 2 + 12 * int64_t(count) + 4);
}

bool MetadataWalk::take_entry() {
    if (stats_.entries >= stats_.entryBudget) {
        stats_.budgetSpent = true;
        return false;
    }
    ++stats_.entries;
    return true;
}

}  // namespace tv
