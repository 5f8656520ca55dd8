// Replaces the global operator new of a test program so that one chosen
// allocation fails with std::bad_alloc: arm it with the number of
// allocations to let through, run the operation, disarm. Lets a test walk an
// operation through every allocation it makes and check what a failure at
// each one leaves behind. Also counts the allocations that are live, so a
// test can see that a failed operation holds on to nothing. Single-threaded
// use only.
#ifndef ORVANE_TESTS_TREE_FAILINGALLOC_H_
#define ORVANE_TESTS_TREE_FAILINGALLOC_H_

// The allocation after `passing` successful ones fails (0: the next one).
void failAllocationAfter(long passing);
// Disarms; returns whether the armed failure happened.
bool stopFailingAllocations();
// Allocations made through operator new and not deleted yet.
long liveAllocations();

#endif  // ORVANE_TESTS_TREE_FAILINGALLOC_H_
