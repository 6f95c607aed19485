/*
 * Builds delta packs from two trees held in memory. MakePack compares the trees file by file and
 * chooses keep, patch or new for each; a patch comes from DiffOps, whose operations
 * FileDeltaFromOps compresses and puts behind a header with the sizes and hashes of both sides.
 * The entries go into delta.json, and the patches and whole files become further zip items beside
 * it. No state is shared between calls.
 */
#include "kxproducer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

#include "base/json.h"
#include "zipwriter.h"

namespace ombix::testing {

std::string Sha256Raw(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Sha256Raw(data)) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC 02,
// and 0 is a single zero byte.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

KxOps& KxOps::Copy(std::uint64_t offset, std::uint64_t length) {
  b_.push_back(1);
  AppendVarint(b_, offset);
  AppendVarint(b_, length);
  return *this;
}
KxOps& KxOps::Add(std::string_view bytes) {
  b_.push_back(2);
  AppendVarint(b_, bytes.size());
  b_.append(bytes);
  return *this;
}
KxOps& KxOps::End() {
  b_.push_back(0);
  return *this;
}
KxOps& KxOps::Raw(std::string_view bytes) {
  b_.append(bytes);
  return *this;
}

// Least significant byte first, whatever the byte order of the machine.
static void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string KxHeader(std::uint64_t oldSize, std::uint64_t newSize, std::string_view oldHash,
                     std::string_view newHash) {
  std::string h = "KXD1";
  put64(h, oldSize);
  put64(h, newSize);
  h.append(oldHash.substr(0, 32));
  h.append(newHash.substr(0, 32));
  return h;
}

std::string ZlibCompress(std::string_view data, int level) {
  // compressBound is the worst case, so the output always fits; compress2 then sets n to the real
  // length for the resize.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
            level);
  out.resize(n);
  return out;
}

std::string FileDeltaFromOps(std::string_view old, std::string_view neu, const KxOps& ops) {
  return KxHeader(old.size(), neu.size(), Sha256Raw(old), Sha256Raw(neu)) + ZlibCompress(ops.Bytes());
}

namespace {
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::uint64_t kEmpty = ~0ull;

// A polynomial in kPrime modulo 2^64, with the first byte under the highest power; the rolling
// step in DiffOps relies on that order.
std::uint64_t blockHash(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < n; i++) h = h * kPrime + p[i];
  return h;
}
}  // namespace

KxOps DiffOps(std::string_view oldS, std::string_view neuS, std::size_t block) {
  KxOps ops;
  const auto* old = reinterpret_cast<const unsigned char*>(oldS.data());
  const auto* neu = reinterpret_cast<const unsigned char*>(neuS.data());
  const std::size_t on = oldS.size(), nn = neuS.size();
  // No whole block can match here, so the new bytes are carried literally; an empty new file gives
  // only the end mark.
  if (on < block || nn < block) {
    if (nn) ops.Add(neuS);
    return ops.End();
  }
  // At least 16 slots, and at least two for each old block: 4096 bytes in blocks of 32 make 128
  // blocks and 256 slots.
  int bits = 4;
  while ((std::size_t{1} << bits) < 2 * (on / block)) bits++;
  std::vector<std::uint64_t> table(std::size_t{1} << bits, kEmpty);
  auto slot = [&](std::uint64_t h) { return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - bits)); };
  for (std::size_t off = 0; off + block <= on; off += block) {
    std::size_t s = slot(blockHash(old + off, block));
    // The first block to take a slot keeps it. A block that loses its slot can only make the delta
    // larger, not wrong.
    if (table[s] == kEmpty) table[s] = off;
  }
  std::uint64_t top = 1;  // kPrime^(block-1)
  for (std::size_t i = 1; i < block; i++) top *= kPrime;

  std::size_t i = 0, pending = 0;
  std::uint64_t h = blockHash(neu, block);
  while (i + block <= nn) {
    std::uint64_t cand = table[slot(h)];
    // Different blocks can share a slot, so the bytes themselves decide.
    if (cand != kEmpty && std::memcmp(old + cand, neu + i, block) == 0) {
      // Growing backwards stops at pending, since everything before it is already covered by
      // earlier operations.
      std::size_t s = i, o = cand;
      while (s > pending && o > 0 && neu[s - 1] == old[o - 1]) s--, o--;
      std::size_t e = i + block, oe = cand + block;
      while (e < nn && oe < on && neu[e] == old[oe]) e++, oe++;
      if (s > pending) ops.Add(neuS.substr(pending, s - pending));
      ops.Copy(o, e - s);
      i = pending = e;
      // The window has jumped past the match, so its hash cannot be rolled and is computed anew.
      if (i + block <= nn) h = blockHash(neu + i, block);
      continue;
    }
    if (i + block >= nn) break;
    // Takes out the leading byte, shifts the rest up one power and adds the next byte. For a block
    // of 2, "ab" is a*P + b; subtracting a*P, multiplying by P and adding c gives b*P + c, the
    // hash of "bc".
    h = (h - neu[i] * top) * kPrime + neu[i + block];
    i++;
  }
  if (pending < nn) ops.Add(neuS.substr(pending));
  return ops.End();
}

std::string MakeFileDelta(std::string_view old, std::string_view neu, std::size_t block) {
  return FileDeltaFromOps(old, neu, DiffOps(old, neu, block));
}

std::string DocJSON(const std::vector<KxEntry>& files, std::string_view from, std::string_view to,
                    std::string_view format) {
  base::json::Writer w;
  w.BeginObject().Member("format", format).Member("from", from).Member("to", to).Key("files").BeginArray();
  for (const KxEntry& e : files) {
    w.BeginObject().Member("path", e.path).Member("size", e.size).Member("sha256", e.sha256);
    if (e.exec) w.Member("exec", true);
    w.Member("op", e.op).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string MakePack(const Tree& oldTree, const Tree& newTree, std::string_view from, std::string_view to) {
  std::vector<KxEntry> entries;
  std::vector<ZipItem> items;
  for (const TreeFile& f : newTree) {
    KxEntry e{f.path, static_cast<std::int64_t>(f.data.size()), Sha256Hex(f.data), f.exec, "new"};
    const TreeFile* was = nullptr;
    for (const TreeFile& o : oldTree) {
      // There is no break, so with duplicate paths the last old file counts.
      if (o.path == f.path) was = &o;
    }
    // Only the data is compared; a changed exec flag still reaches the entry, which takes it from
    // the new file.
    if (was && was->data == f.data) {
      e.op = "keep";
    } else if (was) {
      std::string d = MakeFileDelta(was->data, f.data);
      // A delta that is not smaller is dropped and the op stays "new", so the whole file is packed
      // below.
      if (d.size() < f.data.size()) {
        e.op = "patch";
        items.push_back(ZipItem::Make("patch/" + f.path, std::move(d), 0100644, false));
      }
    }
    if (e.op == "new") items.push_back(ZipItem::File("new/" + f.path, f.data));
    entries.push_back(std::move(e));
  }
  // Only now are all ops settled, so the document is rendered last but placed first in the zip.
  items.insert(items.begin(), ZipItem::File("delta.json", DocJSON(entries, from, to)));
  return MakeZip(items);
}

}  // namespace ombix::testing
