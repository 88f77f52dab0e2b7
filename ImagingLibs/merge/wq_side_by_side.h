// Two pieces of work at the same time on the engine's team.
//
// The merge and the deghosting output add the luminances of a block of rows
// up in pixel order (so that the mean is the sum one thread would make)
// while the threads already convert the next block: side_by_side runs the
// sum and the next block's parallel step together.
#pragma once

#include <type_traits>

#include "wq_workdiv.h"

namespace tv {

// Runs first() and second() at the same time, each on a thread of the team
// (either may run parallel steps of its own), and returns when both are
// done; one after the other when the team cannot be had.
template <typename A, typename B>
void side_by_side(A&& first, B&& second) {
    struct Pair {
        std::remove_reference_t<A>* a;
        std::remove_reference_t<B>* b;
    } pair{&first, &second};
    const int r = run_on_team(
        2,
        [](void* p, int i) {
            const Pair& q = *static_cast<const Pair*>(p);
            if (i == 0)
                (*q.a)();
            else
                (*q.b)();
        },
        &pair);
    if (r < 0) {
        first();
        second();
    }
}

}  // namespace tv
