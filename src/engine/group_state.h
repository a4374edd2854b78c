#pragma once

// The check that a group state (the squad's members with their positions, and the shared pins) is
// sound before the program adopts it: each room state the group worker receives, and the group
// state carried over an update restart. It lives beside the Engine because it reads the Engine's
// settings and catalogue.

#include "base/json.h"
#include "base/result.h"
#include "engine/engine.h"

namespace engine {

// Nothing when the state is sound, else "group.unavailable": at most 8 members, each an object whose
// "name" is a text of at most 24 characters and whose position, when given, holds finite numbers of
// at most 1e15 in absolute value; at most 100 pins that read as pins, keep the Engine's settings
// valid in place of the user's own, and each lie inside the bounds of a catalogue map of their
// mapId. Takes the Engine lock itself (a poisoned lock refuses); the caller must not hold it.
// Changes nothing.
Result<void> pins_and_position(const base::json::Value& group_state, const engine::Shared& engine);

}
