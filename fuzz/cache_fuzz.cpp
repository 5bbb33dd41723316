// LoadFromCache with arbitrary bytes and lengths, in each mode, followed by a
// live round: a record goes out only for an exact record, always under the
// device's own data id.

#include "harness.h"

FUZZ_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Rig rig(in.u32());
    const int mode = 1 + in.u8() % 3;  // mode 2 without a discharge level posts nothing
    rig.init(mode, 1 + in.u8() % 16);

    for (int load = 0; load < 4 && !in.empty(); ++load) {
        const uint8_t how = in.u8();
        std::vector<uint8_t> bytes = in.bytes(how & 0x40 ? kRecordSize : in.u16() % 2048);
        int length = static_cast<int>(bytes.size());
        if (how & 0x80) length = std::min(length, static_cast<int>(in.u16() % 2048)) - (how & 1);
        std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() + 1]);
        if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());

        const size_t before = rig.host.published;
        const int r = fuzz::entry("LoadFromCache", [&] {
            return rig.device->LoadFromCache(how & 0x20 ? nullptr : copy.get(), length);
        });
        const bool taken = !(how & 0x20) && length == kRecordSize;
        FUZZ_CHECK(r == (taken ? 1 : 0));
        FUZZ_CHECK(rig.host.published == before + (taken ? 1 : 0));
        FUZZ_CHECK(rig.device->record().data_id == rig.device->DataId());
    }
    const size_t before = rig.host.published;
    rig.round(in.u16());
    FUZZ_CHECK(rig.host.published == before + 1);
    rig.dump();
    return 0;
}
