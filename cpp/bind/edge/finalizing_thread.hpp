// The thread the interpreter finalizes on, from the interpreter's own note.
//
// Python 3.13 notes that thread as finalization starts (after threading's
// shutdown and the exit handlers, before module teardown) and keeps the note
// once it has finalized. Nothing else names it for certain, and early: a
// host may finalize on any thread, threading's exit hooks may be cut short
// (Ctrl-C while threading's shutdown joins a thread) or have run before the
// engine's first import, and any thread may run the exit handlers by hand.
// The note is in the interpreter's internal runtime state, so this file
// alone builds against the interpreter's internal header, and the engine
// checks as it starts that the interpreter it runs in lays that state out
// as the header did.
#pragma once

namespace tv::bind {

// Whether the interpreter finalizes, or has finalized, on the calling
// thread. Reads one word of static memory: no lock, no allocation.
bool on_finalizing_thread() noexcept;

// Whether the running interpreter keeps its note where the header this was
// built with says.
bool finalizing_note_readable() noexcept;

}  // namespace tv::bind
