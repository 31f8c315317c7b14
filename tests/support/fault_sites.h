#pragma once
// Code that faults on purpose, built with -fnon-call-exceptions so that a fault can leave it as a throw.

#include <cstdint>

int ReadAt(uintptr_t address);
void WriteAt(uintptr_t address, int value);
int DivideInt(int dividend, int divisor);
double DivideDouble(double dividend, double divisor);
void ExecuteIllegalInstruction();
// Loads known values into RBX, RCX, RDX, RSI, RDI and R8 to R15, then reads from the address 0x10 held in
// RAX.
void ReadWithKnownRegisters();
// Calls itself until the stack runs out.
int RecurseForever(int depth);
// Reads from `address` while an object is alive whose destruction counts up `destroyed`.
int ReadWithObjectAlive(uintptr_t address, int& destroyed);
