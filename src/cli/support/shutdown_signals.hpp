#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, `stop`, a closing terminal, an MCP host ending its server)
// end a long-running command one way: the handler only writes a byte to a pipe, and the
// command's own loop reads it and stops as it would by itself.
namespace corvane::cli::ShutdownSignals {

// What a signal writes to the pipe.
inline constexpr char signalled = 1;

// Opens the pipe. Throws when it cannot: without it the command could not end cleanly.
void prepare();
// From now on the three signals write `signalled` to the pipe.
void install();
// The end of the pipe the command's loop watches (-1 before prepare).
int readEnd();
// Another byte for that loop, from any thread; never blocks.
void post(char byte);

}  // namespace corvane::cli::ShutdownSignals
