// The in-memory analysis by the name it was first installed under: it lives
// in engine/segment.h, with the rest of the analysis engine. Kept so that
// programs including <edgeseg/driver/segment.h> still build.
#pragma once

// An installed header: its own includes are relative to it.
#include "../engine/segment.h"
