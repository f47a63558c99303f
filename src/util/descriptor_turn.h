// A turn at opening and closing many descriptors in a row.
//
// Every open and close takes the process's one descriptor-table lock. A
// thread that does little else (looking at every file of a directory by
// opening it) holds the lock a good part of its time, and once more than a
// few such threads run at once the others spin on it rather than get on:
// fourteen threads surveying a tree of 20,000 files spent 72% of their time
// spinning there, and took longer than eight. A DescriptorTurn lets
// DESCRIPTOR_TURNS threads at a time through and puts the others to sleep
// until one leaves. Hold one around a batch of opens and closes with no
// other wait inside it, so that a turn is always given back.
#pragma once

constexpr int DESCRIPTOR_TURNS = 8;

class DescriptorTurn {
public:
    DescriptorTurn();
    ~DescriptorTurn();
    DescriptorTurn(const DescriptorTurn&) = delete;
    DescriptorTurn& operator=(const DescriptorTurn&) = delete;
};
