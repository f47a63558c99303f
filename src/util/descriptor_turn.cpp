/*
 * Counts free turns in one process-wide semaphore, taken by the constructor and given back by the
 * destructor.
 */
#include "util/descriptor_turn.h"

#include <semaphore>

namespace {

std::counting_semaphore<DESCRIPTOR_TURNS>& turns()
{
    static std::counting_semaphore<DESCRIPTOR_TURNS> free_turns(DESCRIPTOR_TURNS);
    return free_turns;
}

}  // namespace

DescriptorTurn::DescriptorTurn()
{
    turns().acquire();
}

DescriptorTurn::~DescriptorTurn()
{
    turns().release();
}
