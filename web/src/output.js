// Live step output arrives in pieces placed by byte offset; this joins them into one text.
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// A piece that repeats what is there is dropped, one that overlaps adds only its new part, one
// after a gap (output the server skipped) is marked, and a whole text from offset 0 (a catch-up)
// replaces what is there.
export function joinOutput(prev, offset, text) {
  const cur = prev || { text: '', end: 0 };
  const bytes = encoder.encode(text);
  if (offset === 0 && cur.end > 0 && bytes.length >= cur.end) return { text, end: bytes.length };
  if (offset + bytes.length <= cur.end) return cur;
  if (offset < cur.end) {
    const rest = decoder.decode(bytes.subarray(cur.end - offset));
    return { text: cur.text + rest, end: offset + bytes.length };
  }
  const gap = offset > cur.end ? `\n[… ${offset - cur.end} bytes not shown …]\n` : '';
  return { text: cur.text + gap + text, end: offset + bytes.length };
}

