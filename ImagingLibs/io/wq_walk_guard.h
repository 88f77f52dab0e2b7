// Bounds for the metadata directory walks of the TIFF header reader and the
// capture metadata reader.
//
// Conventions:
//  - One `MetadataWalk` lives for one reading call over one file. Every
//    directory (and every other block the walk reads, such as a Photoshop
//    resource block) is claimed before it is read: a claim that overlaps the
//    file header or anything already claimed is refused, so each directory
//    is read at most once and a chain of overlapping directories ends at
//    its first repeat.
//  - Entries are counted against a budget derived from the file size (one
//    entry per 12 bytes of the file, plus a small margin). Directories that
//    do not overlap can never hold more, so a real file never meets it; a
//    crafted one stops there. Stopping keeps everything read before.
//  - Together these make the reading time grow linearly with the file.
//  - When a walk ends, its figures are published for the calling thread
//    (`last_metadata_walk`), so tests can check the work done on a crafted
//    file without timing it. Nothing else reads them.
#pragma once

#include <cstdint>
#include <map>

namespace tv {

// The work done by one walk.
struct MetadataWalkStats {
    int64_t directories = 0;   // directories (and blocks) claimed and read
    int64_t entries = 0;       // entries read
    int64_t entryBudget = 0;   // the budget the walk had
    int64_t refused = 0;       // claims refused: overlap, header, outside the file
    bool budgetSpent = false;  // true when the walk stopped on the budget
};

// Figures of the last walk that ended on this thread (zeros before any).
MetadataWalkStats last_metadata_walk();

class MetadataWalk {
  public:
    // fileSize: bytes in the file; [headerStart, headerEnd): the header
    // that no directory may overlap.
    MetadataWalk(int64_t fileSize, int64_t headerStart, int64_t headerEnd);
    ~MetadataWalk();
    MetadataWalk(const MetadataWalk&) = delete;
    MetadataWalk& operator=(const MetadataWalk&) = delete;

    // Claims the directory at `start` declaring `count` entries: its bytes
    // (count, entries, next offset), clipped to the file. False when it
    // starts outside the file or overlaps the header or an earlier claim.
    bool enter_directory(int64_t start, uint32_t count);
    // Claims `length` bytes at `start` (clipped to the file) for a block
    // read whole; false on the same conditions.
    bool claim(int64_t start, int64_t length);
    // True when pos lies inside the header or an earlier claim, so that a
    // directory starting there would be refused; counted as a refusal.
    // Lets a walk skip such a pointer before seeking to it.
    bool inside_claim(int64_t pos);
    // Counts one entry; false (and nothing counted) once the budget is spent.
    bool take_entry();

    const MetadataWalkStats& stats() const { return stats_; }

  private:
    int64_t size_;
    std::map<int64_t, int64_t> claimed_;  // start -> end, disjoint
    MetadataWalkStats stats_;
};

}  // namespace tv
