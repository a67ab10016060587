// SPDX-License-Identifier: MIT
/* A small, fast stand-in for the Nesk application's local server, so that the server is not
 * what the benchmarks measure: one thread, epoll, answers GET /ping with a small JSON object.
 *
 *   nesk-bench-server [--port N] [--ready-fd FD] [--wait SECONDS]
 *
 * Writes "ready\n" to FD once it listens. A port still held by someone else is retried until
 * --wait runs out (other test suites bind the same port for a moment). The server never closes
 * a connection first: it waits for the client's end, so the client, not the server, holds the
 * TIME_WAIT state that the kernel recycles for loopback connections. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUFFER_BYTES 8192

static const char kPingBody[] = "{\"status\":\"ok\",\"app\":\"nesk\",\"version\":\"bench\"}";
static const char kMissingBody[] = "{\"error\":\"not found\"}";

struct connection {
    int fd;
    size_t used;
    char buffer[BUFFER_BYTES];
};

static volatile sig_atomic_t stopping = 0;

static void on_signal(int number) {
    (void)number;
    stopping = 1;
}

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static int listen_on(unsigned short port, double wait_seconds) {
    int announced = 0;
    for (long waited_ms = 0;; waited_ms += 250) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        struct sockaddr_in address = {0};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr*)&address, sizeof(address)) == 0 && listen(fd, 4096) == 0) {
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != EADDRINUSE || waited_ms >= (long)(wait_seconds * 1000)) {
            errno = error;
            return -1;
        }
        if (!announced) {
            fprintf(stderr, "nesk-bench-server: port %u is in use, waiting for it\n", port);
            announced = 1;
        }
        sleep_ms(250);
    }
}

/* Finds a header's value in the head of a request; case-insensitive name. */
static const char* header_value(const char* head, size_t head_len, const char* name,
                                size_t* value_len) {
    const size_t name_len = strlen(name);
    const char* line = memchr(head, '\n', head_len);
    const char* end = head + head_len;
    while (line != NULL && line + 1 < end) {
        const char* start = line + 1;
        const char* stop = memchr(start, '\n', (size_t)(end - start));
        if (stop == NULL) {
            stop = end;
        }
        if ((size_t)(stop - start) > name_len && start[name_len] == ':' &&
            strncasecmp(start, name, name_len) == 0) {
            const char* value = start + name_len + 1;
            while (value < stop && (*value == ' ' || *value == '\t')) {
                ++value;
            }
            const char* value_end = stop;
            while (value_end > value && (value_end[-1] == '\r' || value_end[-1] == ' ')) {
                --value_end;
            }
            *value_len = (size_t)(value_end - value);
            return value;
        }
        line = stop < end ? stop : NULL;
    }
    return NULL;
}

static int send_all(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            size -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            /* A response is a few hundred bytes: a full socket buffer means a stuck client. */
            return -1;
        } else {
            return -1;
        }
    }
    return 0;
}

/* Answers every complete request in the buffer; returns -1 when the connection should go. */
static int serve_requests(struct connection* c) {
    for (;;) {
        char* head_end = memmem(c->buffer, c->used, "\r\n\r\n", 4);
        if (head_end == NULL) {
            return c->used == BUFFER_BYTES ? -1 : 0;
        }
        const size_t head_len = (size_t)(head_end - c->buffer) + 4;
        size_t body_len = 0;
        size_t value_len = 0;
        const char* length = header_value(c->buffer, head_len, "Content-Length", &value_len);
        if (length != NULL) {
            body_len = strtoul(length, NULL, 10);
        }
        if (head_len + body_len > BUFFER_BYTES) {
            return -1;
        }
        if (c->used < head_len + body_len) {
            return 0;
        }
        const int ping = strncmp(c->buffer, "GET /ping ", 10) == 0;
        const char* body = ping ? kPingBody : kMissingBody;
        const size_t size = ping ? sizeof(kPingBody) - 1 : sizeof(kMissingBody) - 1;
        char response[512];
        const int n = snprintf(response, sizeof(response),
                               "HTTP/1.1 %s\r\nContent-Type: application/json\r\n"
                               "Content-Length: %zu\r\n\r\n%s",
                               ping ? "200 OK" : "404 Not Found", size, body);
        if (send_all(c->fd, response, (size_t)n) != 0) {
            return -1;
        }
        memmove(c->buffer, c->buffer + head_len + body_len, c->used - head_len - body_len);
        c->used -= head_len + body_len;
    }
}

static void drop(int epoll_fd, struct connection* c) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c);
}

int main(int argc, char** argv) {
    unsigned short port = 6543;
    int ready_fd = -1;
    double wait_seconds = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = (unsigned short)atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--ready-fd") == 0) {
            ready_fd = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--wait") == 0) {
            wait_seconds = atof(argv[i + 1]);
        }
    }
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);

    const int listen_fd = listen_on(port, wait_seconds);
    if (listen_fd < 0) {
        fprintf(stderr, "nesk-bench-server: cannot listen on 127.0.0.1:%u: %s\n", port,
                strerror(errno));
        return 1;
    }
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event);
    if (ready_fd >= 0) {
        (void)!write(ready_fd, "ready\n", 6);
        close(ready_fd);
    }

    struct epoll_event events[256];
    while (!stopping) {
        const int ready = epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < ready; ++i) {
            struct connection* c = events[i].data.ptr;
            if (c == NULL) {
                int fd;
                while ((fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    int yes = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
                    struct connection* fresh = malloc(sizeof(*fresh));
                    if (fresh == NULL) {
                        close(fd);
                        continue;
                    }
                    fresh->fd = fd;
                    fresh->used = 0;
                    struct epoll_event watch = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = fresh};
                    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &watch);
                }
                continue;
            }
            for (;;) {
                const ssize_t n = recv(c->fd, c->buffer + c->used, BUFFER_BYTES - c->used, 0);
                if (n > 0) {
                    c->used += (size_t)n;
                    if (serve_requests(c) != 0) {
                        drop(epoll_fd, c);
                        break;
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0 && errno == EAGAIN) {
                    break;
                }
                drop(epoll_fd, c); /* the client's end, or an error */
                break;
            }
        }
    }
    close(listen_fd);
    return 0;
}
