// SPDX-License-Identifier: MIT
// The peer's owner, asked of the kernel's socket diagnostics over netlink.
#include "platform/net/loopback_peer.hpp"

#include "platform/system/descriptor.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nesk::platform {
namespace {

void copyAddress(const boost::asio::ip::address& address, __be32 (&out)[4]) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&out[0], bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&out[0], bytes.data(), bytes.size());
    }
}

// The errors by which a kernel says it has no such query, as against one it could not answer.
bool meansUnsupported(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EOPNOTSUPP;
}

// The kernel's answer to query `sequence`: the owner, an error, or nothing.
LoopbackPeer readAnswer(int fd, std::uint32_t sequence) {
    LoopbackPeer peer;
    // Left uninitialised: only what recv wrote is read.
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (int stale = 0; stale < 8; ++stale) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
        if (!NLMSG_OK(reply, static_cast<unsigned>(n)) || reply->nlmsg_seq != sequence) {
            continue;
        }
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            peer.owner = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
        } else if (reply->nlmsg_type == NLMSG_ERROR &&
                   reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            peer.queryUnsupported = meansUnsupported(-failure->error);
        }
        break;
    }
    return peer;
}

}  // namespace

LoopbackPeer loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote) {
    // One socket per thread, kept once made; one that could not be made (no descriptor left)
    // is tried again at the next question rather than remembered as a failure.
    thread_local UniqueFd diag;
    if (!diag) {
        diag.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!diag) {
            return LoopbackPeer{std::nullopt, meansUnsupported(errno)};
        }
    }
    const int fd = diag.get();
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = remote.address().is_v4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The server's side of the connection: from the server's address to ours.
    message.request.id.idiag_sport = htons(remote.port());
    message.request.id.idiag_dport = htons(local.port());
    copyAddress(remote.address(), message.request.id.idiag_src);
    copyAddress(local.address(), message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The kernel answers before sendto returns. Replies carry our sequence number, so one left
    // over from an earlier, interrupted query is never taken for this one's.
    thread_local std::uint32_t sequence = 0;
    message.header.nlmsg_seq = ++sequence;
    if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
        return LoopbackPeer{};
    }
    return readAnswer(fd, sequence);
}

}  // namespace nesk::platform
