// File operations of Pyboard: small scripts run on the board through the raw REPL, their
// printed replies read back as literals.
#include <charconv>
#include <stdexcept>

#include "platform/file_io.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"

namespace pyboard {

using literal::bytes_repr;

namespace {

// The path between single quotes, or nothing for the board's current folder.
std::string quotedOrNothing(const std::string& path) {
    // Example: "lib" yields 'lib', so a script reads os.ilistdir('lib'); an empty path yields an
    // empty argument list.
    return path.empty() ? std::string() : "'" + path + "'";
}

// A chunk size of 0 would never finish writing a file, and would read every file as empty.
void checkChunkSize(std::size_t chunk_size) {
    if (chunk_size == 0) throw std::invalid_argument("chunk size must be at least 1");
}

// Collects board output with every end marker removed.
DataConsumer appendWithoutMarkers(Bytes& buffer) {
    // The consumer holds a reference to buffer, so buffer must outlive every exec_ call given this
    // consumer.
    return [&buffer](std::string_view b) {
        for (const char c : b) {
            if (c != '\x04') buffer += c;
        }
    };
}

// Parses the decimal length the board printed, e.g. " 512\r\n" gives 512 once the surrounding
// white space is trimmed; an empty, all-space or partly numeric reply such as "12x" throws
// ParseError quoting the reply.
std::int64_t decimalCount(std::string_view reply) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = reply.find_first_not_of(space);
    const auto last = reply.find_last_not_of(space);
    const std::string_view digits = first == std::string_view::npos
                                        ? std::string_view()
                                        : reply.substr(first, last - first + 1);
    std::int64_t n = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw literal::ParseError("expected a byte count, got " + bytes_repr(reply));
    }
    return n;
}

// One reply of "print(r(n))": a bytes literal, a line end and the end marker.
Bytes interpretChunk(const Bytes& reply) {
    auto fail = [](const std::string& why) -> Bytes {
        throw PyboardError("fs_get: Could not interpret received data: " + why);
    };
    constexpr std::string_view tail = "\r\n\x04";
    // Example: a chunk "ab" arrives as b'ab' then \r\n and \x04; those last three bytes are cut
    // off and the rest must be a single bytes literal.
    if (reply.size() < tail.size() || reply.compare(reply.size() - 3, 3, tail) != 0) {
        return fail("reply does not end with a line end and the end marker");
    }
    const std::string_view text(reply.data(), reply.size() - tail.size());
    // Any byte at or above 0x80 is refused here with this message, before literal::read sees the
    // text.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return fail("reply is not ASCII");
    }
    literal::Value value;
    try {
        value = literal::read(text);
    } catch (const literal::ParseError& e) {
        return fail(e.what());
    }
    // The accepted literal comes back as raw bytes; at end of file the board prints b'', which
    // comes back empty.
    if (!value.is(literal::Value::Kind::bytes)) return fail("Not bytes");
    return value.as_bytes();
}

}  // namespace

// Existence is judged by whether the os.stat script raises on the board; any PyboardError, not
// only a missing path, gives false.
bool Pyboard::fs_exists(const std::string& src) {
    try {
        exec_("import os\nos.stat(" + quotedOrNothing(src) + ")");
        return true;
    } catch (const PyboardError&) {
        return false;
    }
}

void Pyboard::fs_ls(const std::string& src) {
    // Each entry prints as its size padded to 12 columns (0 when ilistdir gives no fourth value),
    // its name, and "/" when the mode has the 0x4000 directory bit; the text goes straight to
    // stdout.
    exec_("import os\nfor f in os.ilistdir(" + quotedOrNothing(src) +
              "):\n print('{:12} {}{}'.format(f[3]if len(f)>3 else 0,f[0],'/'if f[1]&0x4000 "
              "else ''))",
          stdout_write_bytes);
}

std::vector<listdir_result> Pyboard::fs_listdir(const std::string& src) {
    // The board prints each entry's repr followed by a comma; the brackets around it make one list
    // literal such as [('a', 32768, 0, 5),], whose trailing comma the reader accepts.
    Bytes buffer = "[";
    try {
        exec_("import os\nfor f in os.ilistdir(" + quotedOrNothing(src) +
                  "):\n print(repr(f), end=',')",
              appendWithoutMarkers(buffer));
    } catch (const PyboardError& e) {
        e.convert(src);
    }
    buffer += "]";

    std::vector<listdir_result> entries;
    const literal::Value listing = literal::read(buffer);
    for (const literal::Value& entry : listing.as_items()) {
        if (!entry.is(literal::Value::Kind::tuple)) {
            throw literal::KindError("directory entry is a " +
                                     std::string(literal::kind_name(entry.kind())));
        }
        const auto& f = entry.as_items();
        if (f.size() != 3 && f.size() != 4) {
            throw literal::KindError("directory entry with " + std::to_string(f.size()) +
                                     " values");
        }
        // A three-value entry carries no size, so 0 is stored for it.
        entries.push_back(
            {f[0].as_text(), f[1].as_int(), f[2].as_int(), f.size() == 4 ? f[3].as_int() : 0});
    }
    return entries;
}

StatResult Pyboard::fs_stat(const std::string& src) {
    literal::Value value;
    try {
        exec_("import os");
        value = eval("os.stat('" + src + "')", true);
    } catch (const PyboardError& e) {
        e.convert(src);
    }
    const auto& items = value.as_items();
    // At least ten values are required before they are copied one by one into stat.fields as
    // integers.
    if (items.size() < 10) {
        throw literal::KindError("stat with " + std::to_string(items.size()) + " values");
    }
    StatResult stat;
    for (std::size_t i = 0; i < stat.fields.size(); ++i) stat.fields[i] = items[i].as_int();
    return stat;
}

void Pyboard::fs_cat(const std::string& src, std::size_t chunk_size) {
    checkChunkSize(chunk_size);
    // Text mode: chunks are printed without line ends, so the file reaches stdout as the board
    // decodes it.
    exec_("with open('" + src + "') as f:\n while 1:\n  b=f.read(" + std::to_string(chunk_size) +
              ")\n  if not b:break\n  print(b,end='')",
          stdout_write_bytes);
}

Bytes Pyboard::fs_readfile(const std::string& src, std::size_t chunk_size) {
    checkChunkSize(chunk_size);
    Bytes buffer;
    try {
        // In binary mode each chunk prints as its own bytes literal, so buffer holds adjacent
        // literals like b'abc'b'de', which the reader joins into one bytes value.
        exec_("with open('" + src + "', 'rb') as f:\n while 1:\n  b=f.read(" +
                  std::to_string(chunk_size) + ")\n  if not b:break\n  print(b,end='')",
              appendWithoutMarkers(buffer));
    } catch (const PyboardError& e) {
        e.convert(src);
    }
    // An empty file prints nothing at all.
    if (buffer.empty()) return {};
    return literal::read(buffer).as_bytes();
}

void Pyboard::fs_writefile(const std::string& dest, std::string_view data, std::size_t chunk_size) {
    checkChunkSize(chunk_size);
    // f and w become globals on the board that the following exec_ calls use, so the open, the
    // writes and the close must run in this order.
    exec_("f=open('" + dest + "','wb')\nw=f.write");
    while (!data.empty()) {
        // Example: 10 bytes with chunk_size 4 go as w calls of 4, 4 and 2 bytes; empty data only
        // opens and closes, leaving an empty file.
        const std::string_view chunk = data.substr(0, chunk_size);
        exec_("w(" + bytes_repr(chunk) + ")");
        data.remove_prefix(chunk.size());
    }
    exec_("f.close()");
}

void Pyboard::fs_cp(const std::string& src, const std::string& dest, std::size_t chunk_size,
                    const ProgressCallback& progress_callback) {
    checkChunkSize(chunk_size);
    std::int64_t src_size = 0;
    std::int64_t written = 0;
    // The board is asked for the size only when progress is reported; it is the total passed with
    // every update.
    if (progress_callback) src_size = fs_stat(src).st_size();

    exec_("fr=open('" + src + "','rb')\nr=fr.read\nfw=open('" + dest + "','wb')\nw=fw.write");
    // The data moves board to board; each step copies one chunk there and prints only its length,
    // and a length of 0 marks the end of the source.
    const std::string step = "d=r(" + std::to_string(chunk_size) + ")\nw(d)\nprint(len(d))";
    while (true) {
        const std::int64_t n = decimalCount(exec_(step));
        if (n == 0) break;
        if (progress_callback) {
            written += n;
            progress_callback(written, src_size);
        }
    }
    exec_("fr.close()\nfw.close()");
}

void Pyboard::fs_get(const std::string& src, const std::filesystem::path& dest,
                     std::size_t chunk_size, const ProgressCallback& progress_callback) {
    checkChunkSize(chunk_size);
    std::int64_t src_size = 0;
    std::int64_t written = 0;
    if (progress_callback) src_size = fs_stat(src).st_size();

    exec_("f=open('" + src + "','rb')\nr=f.read");
    {
        platform::OutputFile out(dest);
        // Each step's whole reply is collected, then decoded by interpretChunk; an empty result
        // ends the loop before anything is written.
        const std::string step = "print(r(" + std::to_string(chunk_size) + "))";
        while (true) {
            Bytes reply;
            exec_(step, [&reply](std::string_view b) { reply += b; });
            const Bytes data = interpretChunk(reply);
            if (data.empty()) break;
            out.write(data);
            if (progress_callback) {
                written += static_cast<std::int64_t>(data.size());
                progress_callback(written, src_size);
            }
        }
        out.close();
    }
    exec_("f.close()");
}

void Pyboard::fs_put(const std::filesystem::path& src, const std::string& dest,
                     std::size_t chunk_size, const ProgressCallback& progress_callback) {
    checkChunkSize(chunk_size);
    std::int64_t src_size = 0;
    std::int64_t written = 0;
    // std::filesystem::file_size throws filesystem_error when the size of src cannot be read.
    if (progress_callback) src_size = static_cast<std::int64_t>(std::filesystem::file_size(src));

    exec_("f=open('" + dest + "','wb')\nw=f.write");
    {
        platform::InputFile in(src);
        // Chunks are read until in.read returns an empty string; each goes to the board as a bytes
        // literal inside one w call.
        for (Bytes chunk; !(chunk = in.read(chunk_size)).empty();) {
            exec_("w(" + bytes_repr(chunk) + ")");
            if (progress_callback) {
                written += static_cast<std::int64_t>(chunk.size());
                progress_callback(written, src_size);
            }
        }
    }
    exec_("f.close()");
}

void Pyboard::fs_mkdir(const std::string& dir) {
    exec_("import os\nos.mkdir('" + dir + "')");
}

void Pyboard::fs_rmdir(const std::string& dir) {
    exec_("import os\nos.rmdir('" + dir + "')");
}

void Pyboard::fs_rm(const std::string& src) {
    exec_("import os\nos.remove('" + src + "')");
}

void Pyboard::fs_touch(const std::string& src) {
    // Mode 'a' creates a missing file and leaves an existing file's contents as they are.
    exec_("f=open('" + src + "','a')\nf.close()");
}

}  // namespace pyboard
