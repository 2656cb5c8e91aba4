/* velmo-doomed-client: a camera client that connects to a camera service,
 * starts a stream and then streams without reading until it is killed.
 *   velmo-doomed-client SOCKET-PATH HELLO-HEX START-HEX
 * The two packets come encoded (as hex) from the test that spawns it; it
 * writes '1' to descriptor 3 once the start is done, '0' on a failure.
 * Plain C without sanitizers, so that a thousand of them start quickly. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kHeaderSize = 12, kMaxPacket = 64 * 1024, kTypeResult = 14, kTypeSample = 16 };

static unsigned char buffer[kMaxPacket];

static size_t fromHex(const char* hex, unsigned char* out, size_t capacity) {
  size_t n = 0;
  for (; hex[0] && hex[1] && n < capacity; hex += 2) {
    unsigned value;
    if (sscanf(hex, "%2x", &value) != 1) return 0;
    out[n++] = (unsigned char)value;
  }
  return n;
}

static int fail(void) {
  (void)!write(3, "0", 1);
  return 1;
}

int main(int argc, char** argv) {
  static unsigned char hello[kMaxPacket], start[kMaxPacket];
  if (argc != 4) {
    fprintf(stderr, "usage: velmo-doomed-client SOCKET-PATH HELLO-HEX START-HEX\n");
    return fail();
  }
  /* Nothing of the spawning process stays open here. */
  close_range(4, ~0U, 0);
  const size_t helloSize = fromHex(argv[2], hello, sizeof hello);
  const size_t startSize = fromHex(argv[3], start, sizeof start);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (!helloSize || !startSize || strlen(argv[1]) >= sizeof address.sun_path) return fail();
  strcpy(address.sun_path, argv[1]);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) return fail();
  if (send(fd, hello, helloSize, MSG_NOSIGNAL) < 0) return fail();
  if (recv(fd, buffer, sizeof buffer, 0) < kHeaderSize) return fail();
  if (send(fd, start, startSize, MSG_NOSIGNAL) < 0) return fail();
  /* The start's result, or a sample, which comes only once the start is done. */
  const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
  if (size < kHeaderSize) return fail();
  const unsigned type = (unsigned)buffer[6] | ((unsigned)buffer[7] << 8);
  const int started =
      type == kTypeSample || (type == kTypeResult && size > kHeaderSize + 4 && buffer[kHeaderSize + 4] == 1);
  if (!started) return fail();
  (void)!write(3, "1", 1);
  for (;;) pause();
}
