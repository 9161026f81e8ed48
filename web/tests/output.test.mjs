// Joining live output pieces by byte offset (no browser needed).
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { joinOutput } from '../src/output.js';

const join = (pieces) => pieces.reduce((cur, [offset, text]) => joinOutput(cur, offset, text), undefined);

it('joins pieces by byte offset', () => {
  const cases = [
    { name: 'in order', pieces: [[0, 'ab'], [2, 'cd']], text: 'abcd' },
    { name: 'repeated piece', pieces: [[0, 'ab'], [0, 'ab'], [2, 'c']], text: 'abc' },
    { name: 'overlap', pieces: [[0, 'abc'], [1, 'bcde']], text: 'abcde' },
    { name: 'gap is marked', pieces: [[0, 'ab'], [10, 'z']], text: 'ab\n[… 8 bytes not shown …]\nz' },
    { name: 'catch-up replaces', pieces: [[0, 'ab'], [0, 'abcdef']], text: 'abcdef' },
    { name: 'offsets count bytes, not characters', pieces: [[0, 'é'], [2, 'x']], text: 'éx' },
    { name: 'overlap inside multi-byte text', pieces: [[0, 'aé'], [1, 'éb']], text: 'aéb' },
  ];
  for (const c of cases) assert.equal(join(c.pieces).text, c.text, c.name);
  assert.equal(join([[0, 'aé'], [3, 'b']]).end, 4);
});
