// The coding context store: per-agent file contexts and coding sessions, the
// chunk registry and the global symbol index, under one coding cache root.
#pragma once

#include "coding/sourcevault/store.hpp"
