// xpl/epa/epa_program.h — how a program starts and stops: the same sequence for every tool and
// program, over the lifecycle registry.
//
// A program hands its registration list to EPA_Program_Start: each entry is a module's own
// register function, which names the module and the modules it needs, so the list says what the
// program carries and the registry works out the order. Stop is the reverse, after the shutdown
// functions have run and the managed threads have ended.
#pragma once
#include <cstddef>

//! A module's register function (e.g. EPA_Pulse::registerLifecycle).
using EPA_LifeCycleRegistrar = void (*)();

//! Calls every registrar of the list, starts the registered modules in dependency order and, where
//! a thread manager started, opens its start gate. A module that raises stops the start there and
//! the exception propagates; the modules started so far stay started (EPA_Program_Stop ends them).
void EPA_Program_Start(const EPA_LifeCycleRegistrar* registrars, size_t count);

//! The same, leaving the start gate closed: a program that runs its own start-up work before its
//! threads may go (the server's start-up script) opens it itself with
//! EPA_LifeCycleControl::releaseThreads.
void EPA_Program_StartGateClosed(const EPA_LifeCycleRegistrar* registrars, size_t count);

template <size_t N>
inline void EPA_Program_Start(const EPA_LifeCycleRegistrar (&registrars)[N]) {
  EPA_Program_Start(registrars, N);
}

//! The ordered stop: the process shutdown functions, the managed threads (jobs not taken by then
//! are not run), the shutdown handlers, then every started module in reverse start order. Safe to
//! call when the start failed half-way, and more than once.
void EPA_Program_Stop();
