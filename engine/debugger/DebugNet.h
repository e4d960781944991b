// DebugNet: the one socket helper of the debugger. Every socket call the
// debugger makes goes through here, so the safety rules hold in one place:
//  - a listening socket is IPv4, SO_REUSEADDR, bound to the address the
//    host chose (loopback unless it opted in to another);
//  - a send loops until every byte is out, never raises SIGPIPE
//    (MSG_NOSIGNAL), and is bounded by the socket's send time-out;
//  - a receive reads exactly the bytes asked for, into a buffer the caller
//    sized; it never decides a length on its own.
#ifndef QM_ENGINE_DEBUGGER_DEBUGNET_H
#define QM_ENGINE_DEBUGGER_DEBUGNET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace debugnet {

// The address the debugger listens on unless the host opts in to another.
inline constexpr char kLoopback[] = "127.0.0.1";
// The environment setting through which a host opts in to another IPv4
// address ("0.0.0.0" for every local address).
inline constexpr char kAddressVariable[] = "QUILLMAR_DEBUG_ADDR";

// The listening address: the environment setting when it is set and not
// empty, loopback otherwise.
std::string ListenAddress();

// A listening socket on address:port (port 0: one the system picks),
// backlog 5. -1 on failure, with error set to a line naming the step and
// the system's reason.
int Listen(const std::string& address, int32_t port, std::string& error);

// The local port and address a socket is bound to (0 / "" on failure).
int32_t LocalPort(int fd);
std::string LocalAddress(int fd);

// The next client of a listening socket; -1 once the socket is shut down
// or fails (interrupted and aborted accepts are retried).
int Accept(int fd);

// Sends that block longer than ms milliseconds fail (ms <= 0: no limit).
void SetSendTimeout(int fd, int32_t ms);

// Writes all size bytes, looping over short writes. False when a write
// failed or timed out; the stream is then unusable (part of the bytes may
// be out).
bool SendAll(int fd, const void* data, size_t size);

// Reads exactly size bytes. False when the peer closed the stream or a read
// failed.
bool RecvAll(int fd, void* data, size_t size);
// The same, given up at deadline (timedOut then true): a peer that sends
// nothing, or a byte now and then, cannot hold the reader past it.
bool RecvAllBy(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline, bool& timedOut);

// Whether the peer has closed its side (or the connection failed): asks
// without waiting and without reading.
bool PeerHungUp(int fd);

// Ends both directions (wakes a thread blocked on the socket), then nothing
// else: the owner closes it.
void ShutdownBoth(int fd);
void Close(int fd);

}  // namespace debugnet

#endif  // QM_ENGINE_DEBUGGER_DEBUGNET_H
