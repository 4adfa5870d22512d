import { expect, it } from 'vitest';
import { format_bytes } from '../../src/format_bytes';

it.each([
  [0, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [1048575, '1024.0 KB'],
  [1048576, '1.0 MB'],
  [1073741823, '1024.0 MB'],
  [1073741824, '1.0 GB'],
  [5 * 2 ** 40, '5120.0 GB'],
])('format_bytes(%d) is %s', (n, want) => {
  expect(format_bytes(n)).toBe(want);
});
