// src/axo_oem/kelvo_api.h — the C interface of the storage appliance's directory library
// ("libkelvo.so", kelvo.dll on Windows) as this program calls it. The library is outside the
// program; these are the three entry points and the types the module passes. Paths are UTF-16
// (char16_t), answers the text form of a script value written into the caller's buffer.
#pragma once
#include <cstdint>

extern "C" {
//! "openDirList": the list bytes, their length, 0. Answers the list's handle.
using KelvoOpenDirList = int32_t (*)(const void* list, int32_t length, int32_t reserved);
//! "queryFile": handle, path, its length in characters, answer buffer, its size, 0, 0. Answers 0
//! on success (the buffer then holds the answer), else the library's failure code.
using KelvoQueryFile = int32_t (*)(int32_t handle, const char16_t* path, int32_t pathLength, char* answer,
                                   int32_t answerSize, int32_t reserved1, int32_t reserved2);
//! "closeDirList": handle.
using KelvoCloseDirList = void (*)(int32_t handle);
}

//! The library's file name, unless the environment setting names another.
inline constexpr char kKelvoLibraryName[] = "libkelvo.so";
inline constexpr char kKelvoLibraryEnv[] = "QV_KELVO_LIBRARY";
