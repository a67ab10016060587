// SPDX-License-Identifier: MIT
/* The floor of a relay: a native-messaging host in plain C. It reads frames from stdin until
 * the end of input, makes one GET /ping per frame with a raw socket, at most six at a time (the
 * host's bound), and writes each response body back as a frame; then it exits. One thread, one
 * epoll set, no JSON, no library beyond libc, linked statically like the host: whatever a relay
 * does beyond this is overhead. A request that fails or outlasts two seconds is answered with an
 * error frame, as the host answers it, so bursts can be counted for both.
 *
 *   nesk-bench-floor-relay [--echo] [--parallel N] [PORT] [ORIGIN]   (127.0.0.1:6543 by default)
 *
 * --echo answers every frame with the ping body at once, without HTTP: the floor of any host.
 * Started through a link named nesk-bench-echo, it echoes too. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_PARALLEL 64
#define MAX_MESSAGE (1u << 20)
#define RESPONSE_BYTES (1u << 14)
#define TIMEOUT_MS 2000

static const char kRequest[] =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:6543\r\nUser-Agent: nesk-bridge\r\n"
    "Accept: */*\r\nConnection: close\r\n\r\n";
static const char kEchoBody[] = "{\"status\":\"ok\",\"app\":\"nesk\",\"version\":\"bench\"}";
static const char kErrorBody[] = "{\"error\":\"Nesk app is not running\"}";

struct exchange {
    int fd; /* -1 when the slot is free */
    int connected;
    long deadline_ms;
    size_t used;
    char* response; /* one of responses[], whose pages are touched only once used */
};

static struct exchange slots[MAX_PARALLEL];
static char responses[MAX_PARALLEL][RESPONSE_BYTES + 1];
static int epoll_fd;
static struct sockaddr_in server;

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

static int write_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return -1;
        }
    }
    return 0;
}

/* The reply frame, in one write as the host writes it. */
static int reply(const char* body, size_t size) {
    static char frame[RESPONSE_BYTES + 4];
    const uint32_t length = (uint32_t)size;
    memcpy(frame, &length, sizeof(length));
    memcpy(frame + sizeof(length), body, size);
    return write_all(1, frame, sizeof(length) + size);
}

/* Ends an exchange: its body when the response is whole, otherwise the error frame. */
static int finish(struct exchange* x, const char* body, size_t size) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, x->fd, NULL);
    close(x->fd);
    x->fd = -1;
    return body != NULL ? reply(body, size) : reply(kErrorBody, sizeof(kErrorBody) - 1);
}

static int start(struct exchange* x) {
    x->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    x->connected = 0;
    x->used = 0;
    x->deadline_ms = now_ms() + TIMEOUT_MS;
    if (x->fd < 0) {
        return reply(kErrorBody, sizeof(kErrorBody) - 1);
    }
    struct epoll_event watch = {.events = EPOLLOUT, .data.ptr = x};
    if ((connect(x->fd, (struct sockaddr*)&server, sizeof(server)) != 0 && errno != EINPROGRESS) ||
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, x->fd, &watch) != 0) {
        close(x->fd);
        x->fd = -1;
        return reply(kErrorBody, sizeof(kErrorBody) - 1);
    }
    return 0;
}

/* Moves an exchange on after its socket turned ready. */
static int advance(struct exchange* x) {
    if (!x->connected) {
        int error = 0;
        socklen_t size = sizeof(error);
        getsockopt(x->fd, SOL_SOCKET, SO_ERROR, &error, &size);
        /* The request is far smaller than a socket buffer: one send takes it whole. */
        if (error != 0 || send(x->fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) !=
                              (ssize_t)(sizeof(kRequest) - 1)) {
            return finish(x, NULL, 0);
        }
        x->connected = 1;
        struct epoll_event watch = {.events = EPOLLIN, .data.ptr = x};
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, x->fd, &watch);
        return 0;
    }
    const ssize_t n = recv(x->fd, x->response + x->used, RESPONSE_BYTES - x->used, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
    }
    if (n <= 0) {
        return finish(x, NULL, 0);
    }
    x->used += (size_t)n;
    x->response[x->used] = '\0';
    const char* head_end = strstr(x->response, "\r\n\r\n");
    if (head_end == NULL) {
        return x->used == RESPONSE_BYTES ? finish(x, NULL, 0) : 0;
    }
    const char* field = strcasestr(x->response, "\r\nContent-Length:");
    if (field == NULL || field > head_end || strncmp(x->response + 9, "200", 3) != 0) {
        return finish(x, NULL, 0);
    }
    const char* body = head_end + 4;
    const size_t wanted = strtoul(field + 17, NULL, 10);
    if ((size_t)(x->response + x->used - body) < wanted) {
        return x->used == RESPONSE_BYTES ? finish(x, NULL, 0) : 0;
    }
    return finish(x, body, wanted);
}

int main(int argc, char** argv) {
    int echo = 0;
    int parallel = 6;
    unsigned short port = 6543;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--echo") == 0) {
            echo = 1;
        } else if (strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
            parallel = atoi(argv[++i]);
        } else if (argv[i][0] >= '0' && argv[i][0] <= '9') {
            port = (unsigned short)atoi(argv[i]);
        } /* else the caller's origin, as a browser passes it to every host */
    }
    /* A browser's host manifest names a program and no arguments: a link by that name echoes. */
    const char* name = strrchr(argv[0], '/');
    echo = echo || strcmp(name != NULL ? name + 1 : argv[0], "nesk-bench-echo") == 0;
    if (parallel < 1 || parallel > MAX_PARALLEL) {
        return 2;
    }
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < MAX_PARALLEL; ++i) {
        slots[i].fd = -1;
        slots[i].response = responses[i];
    }
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event watch_input = {.events = EPOLLIN, .data.ptr = NULL};
    if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, 0, &watch_input) != 0) {
        return 1;
    }

    static char input[MAX_MESSAGE + 4];
    size_t buffered = 0;
    size_t waiting = 0; /* frames read whose request has not started */
    int active = 0;
    int input_open = 1;
    while (input_open || waiting > 0 || active > 0) {
        for (int i = 0; i < parallel && waiting > 0; ++i) {
            if (slots[i].fd < 0) {
                --waiting;
                if (start(&slots[i]) != 0) {
                    return 1;
                }
                active += slots[i].fd >= 0;
            }
        }
        if (!input_open && waiting == 0 && active == 0) {
            break;
        }
        long wait_ms = -1;
        const long now = now_ms();
        for (int i = 0; i < parallel; ++i) {
            if (slots[i].fd >= 0) {
                const long left = slots[i].deadline_ms > now ? slots[i].deadline_ms - now : 0;
                wait_ms = wait_ms < 0 || left < wait_ms ? left : wait_ms;
            }
        }
        struct epoll_event events[MAX_PARALLEL + 1];
        const int ready = epoll_wait(epoll_fd, events, MAX_PARALLEL + 1, (int)wait_ms);
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        for (int e = 0; e < ready; ++e) {
            struct exchange* x = events[e].data.ptr;
            if (x != NULL) {
                if (advance(x) != 0) {
                    return 1;
                }
                active -= x->fd < 0;
                continue;
            }
            const ssize_t n = read(0, input + buffered, sizeof(input) - buffered);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                input_open = 0;
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, 0, NULL);
                continue;
            }
            buffered += (size_t)n;
            size_t start_at = 0;
            uint32_t length;
            while (buffered - start_at >= sizeof(length)) {
                memcpy(&length, input + start_at, sizeof(length));
                if (length > MAX_MESSAGE) {
                    return 1;
                }
                if (buffered - start_at - sizeof(length) < length) {
                    break;
                }
                start_at += sizeof(length) + length;
                if (echo) {
                    if (reply(kEchoBody, sizeof(kEchoBody) - 1) != 0) {
                        return 1;
                    }
                } else {
                    ++waiting;
                }
            }
            memmove(input, input + start_at, buffered - start_at);
            buffered -= start_at;
        }
        const long later = now_ms();
        for (int i = 0; i < parallel; ++i) {
            if (slots[i].fd >= 0 && slots[i].deadline_ms <= later) {
                if (finish(&slots[i], NULL, 0) != 0) {
                    return 1;
                }
                --active;
            }
        }
    }
    return 0;
}
