// Every replaceable form of operator new and delete, all on malloc and free.
// A form left out would come from the runtime instead (the sanitizer's own
// allocator in that build): its blocks would go uncounted, and a block from
// it freed through a replaced delete would reach free() unmatched.
//
// They live in their own file, out of line at every new-expression: where
// the compiler inlines a replaced delete down to free() but not the new that
// made the block, it sees operator new paired with free().
#include "counting_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long> allocations{0};

void* counted_malloc(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

unsigned long allocation_count()
{
    return allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size)
{
    if (void* block = counted_malloc(size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return counted_malloc(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
