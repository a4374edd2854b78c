#pragma once

// The fuzz targets' own checks: a broken rule ends the run as a crash that libFuzzer keeps.

#include <cstdlib>

namespace fuzz {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

}
