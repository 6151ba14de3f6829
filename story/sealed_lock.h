// The lock that story/sealed.h stores, as the floor takes it.
#pragma once

#include "lock/floor.h"
#include "story/sealed.h"

namespace tolvane {

inline constexpr floor::stored sealed_lock{
    {sealed::modulus, sealed::base, sealed::squarings, sealed::check}, sealed::key};

}  // namespace tolvane
