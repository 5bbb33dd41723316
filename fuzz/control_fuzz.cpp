// Control requests in each mode: code, payload and output capacity from the
// fuzzer, in_length always the bytes actually passed, the output exactly as
// large as its capacity says. Rounds in between bring new data for the dump.

#include "harness.h"

namespace {

// Besides 50, 320, 801 and 803, every code here, 802, 0 and -1, and any code drawn at random,
// lands in the default case and is checked as the result poll.
constexpr int kCodes[] = {50, 320, 801, 803, 802, 0, -1};

}  // namespace

FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int mode = 1 + in.u8() % 3;
    fuzz::Rig rig(7);
    rig.init(mode, 1 + in.u8() % 8);

    for (int request = 0; request < 16 && !in.empty(); ++request) {
        const uint8_t how = in.u8();
        // Bit 0x80 runs a live round first, so the device holds new data between requests.
        if (how & 0x80) rig.round(in.u16());
        const uint8_t pick = in.u8();
        // With seven codes, a pick below 224 chooses one of them (pick 100 gives 100 % 7 = 2, so
        // 801); picks 224 to 255 read four more bytes as an arbitrary code.
        const int code = pick < sizeof kCodes / sizeof kCodes[0] * 32
                             ? kCodes[pick % (sizeof kCodes / sizeof kCodes[0])]
                             : in.i32();
        const int capacity = static_cast<int16_t>(in.u16());  // negative ones too
        const bool null_output = how & 0x40;
        const std::vector<uint8_t> payload = in.bytes(in.u8());

        // A null output, or a capacity of zero or less, passes a null pointer along with the drawn
        // capacity.
        std::unique_ptr<unsigned char[]> out(
            null_output || capacity <= 0 ? nullptr : new unsigned char[capacity]);
        // Read before the call, because the result poll must return this value and then set io_ret
        // back to -1.
        const int16_t io_before = rig.device->io_ret();
        int length = -7;  // a value no request leaves behind
        const int r = rig.control(code, payload, out.get(), capacity, length);
        // A four-byte result needs a real buffer of at least 4 bytes; with capacity 3, 320 must
        // leave length at -7.
        const bool room_for_int = out != nullptr && capacity >= 4;

        switch (code) {
            case 50:
                FUZZ_CHECK(r == 0 && length == -7);
                FUZZ_CHECK(rig.device->io_ret() == -1);
                break;
            case 320:
                FUZZ_CHECK(r == 0 || (r == -1 && mode == kModeGroupAlarms));
                FUZZ_CHECK(length == ((r == 0 && room_for_int) ? 4 : -7));
                FUZZ_CHECK(rig.device->io_ret() == -1);
                break;
            case 801:
                FUZZ_CHECK(length > 0);
                // 801 reports the length it needs even when it fails, so only a capacity of at
                // least that length succeeds.
                FUZZ_CHECK(r == ((out != nullptr && capacity >= length) ? 0 : -1));
                break;
            case 803: {
                const int address_bytes = static_cast<int>(sizeof(void*));
                FUZZ_CHECK(length == address_bytes);
                FUZZ_CHECK(r == ((out != nullptr && capacity >= address_bytes) ? 0 : -1));
                break;
            }
            default:  // the result poll
                FUZZ_CHECK(r == (room_for_int ? 0 : 1) && length == (room_for_int ? 4 : 0));
                if (room_for_int) {
                    int32_t got;
                    std::memcpy(&got, out.get(), sizeof got);
                    FUZZ_CHECK(got == io_before && rig.device->io_ret() == -1);
                } else {
                    FUZZ_CHECK(rig.device->io_ret() == io_before);
                }
                break;
        }
    }
    rig.dump();
    return 0;
}
