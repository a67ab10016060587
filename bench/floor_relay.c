/* The floor of a relay: read one native-messaging frame, make the same GET with a raw socket,
 * write the response body back as a frame, exit. No JSON, no threads, no library beyond libc:
 * whatever a relay does beyond this is overhead. With --loop it serves frames one after another
 * until the end of its input, as over an open port.
 *
 *   nesk-bench-floor-relay [--loop] [PORT]    (127.0.0.1, port 6543 by default) */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kRequest[] =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:6543\r\nUser-Agent: nesk-bridge\r\n"
    "Accept: */*\r\nConnection: close\r\n\r\n";

static int read_exactly(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, out, size);
        if (n > 0) {
            out += n;
            size -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return -1;
        }
    }
    return 0;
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

/* One frame in, one GET, one frame out. 1 when the input has ended cleanly, -1 on failure. */
static int relay_one(unsigned short port) {
    uint32_t length = 0;
    char message[1 << 12];
    ssize_t got;
    while ((got = read(0, &length, sizeof(length))) < 0 && errno == EINTR) {
    }
    if (got == 0) {
        return 1;
    }
    if (got < 0 || read_exactly(0, (char*)&length + got, sizeof(length) - (size_t)got) != 0 ||
        length > sizeof(message) || read_exactly(0, message, length) != 0) {
        return -1;
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        write_all(fd, kRequest, sizeof(kRequest) - 1) != 0) {
        return -1;
    }

    /* Read until the head and Content-Length bytes of body have arrived. */
    char response[1 << 14];
    size_t used = 0;
    size_t wanted = 0;
    const char* body = NULL;
    for (;;) {
        const ssize_t n = read(fd, response + used, sizeof(response) - 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            return -1;
        }
        used += (size_t)n;
        response[used] = '\0';
        if (body == NULL) {
            char* head_end = strstr(response, "\r\n\r\n");
            if (head_end == NULL) {
                continue;
            }
            body = head_end + 4;
            const char* field = strcasestr(response, "\r\nContent-Length:");
            if (field == NULL || field > head_end) {
                close(fd);
                return -1;
            }
            wanted = strtoul(field + 17, NULL, 10);
        }
        if ((size_t)(response + used - body) >= wanted) {
            break;
        }
    }
    close(fd);

    const uint32_t reply_length = (uint32_t)wanted;
    char frame[sizeof(response) + sizeof(reply_length)];
    memcpy(frame, &reply_length, sizeof(reply_length));
    memcpy(frame + sizeof(reply_length), body, wanted);
    return write_all(1, frame, sizeof(reply_length) + wanted) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
    int loop = 0;
    unsigned short port = 6543;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--loop") == 0) {
            loop = 1;
        } else {
            port = (unsigned short)atoi(argv[i]);
        }
    }
    if (!loop) {
        return relay_one(port) == 0 ? 0 : 1;
    }
    int status;
    while ((status = relay_one(port)) == 0) {
    }
    return status == 1 ? 0 : 1;
}
