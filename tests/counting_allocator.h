// A test program linking counting_allocator.cpp has every replaceable
// operator new and delete replaced by counting ones, so that a test can see
// that a piece of code allocates nothing.
#pragma once

// Allocations made so far by any form of operator new, in any thread of the
// program; read it before and after the code under test.
unsigned long allocation_count();
