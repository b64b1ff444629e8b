// Arbitrary bytes as a hive file and as a .reg import: the parser must
// neither crash nor hang, and what it accepts must write back stably.
#include "platform/RegistryHive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace talvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = decodeRegFile(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const RegParseResult parsed = parseRegText(text);
    if (!parsed.ok() || parsed.ops.empty()) return 0;
    RegistryHive hive(parsed.ops.front().root);
    for (const RegOp& op : parsed.ops) hive.apply(op);
    const QString written = hive.toRegText();
    // A chain of keys hundreds deep writes every path in full, a text that
    // grows with the square of the depth: the round trip is left to smaller ones.
    if (written.size() > 64 * 1024) return 0;
    const RegParseResult again = parseRegText(written);
    if (!again.ok()) abort();
    RegistryHive copy(hive.rootName());
    for (const RegOp& op : again.ops) copy.apply(op);
    if (copy.toRegText() != written) abort();
    return 0;
}
