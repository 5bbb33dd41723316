"""What scripts/bench-web's measurements share: requests sent as raw bytes,
answers read one by one up to their Content-Length, the runner's memory."""
import re


def request(path, host, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, host, extra)).encode()


def read_answer(s, buf):
    """The next answer's head and what was read beyond it."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError
        rest += chunk
    return head, rest[length:]


def status_of(head):
    return int(head.split(b" ", 2)[1])


def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


def ms(x):
    return "%.2f ms" % (x * 1000)
