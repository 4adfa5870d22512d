// Byte counts in 1024-based units with one digit after the point above bytes.

const UNITS: Array<[limit: number, scale: number, unit: string]> = [
  [1024 ** 2, 2 ** -10, 'KB'],
  [1024 ** 3, 2 ** -20, 'MB'],
];

export function format_bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  for (const [limit, scale, unit] of UNITS) {
    if (n < limit) return `${(n * scale).toFixed(1)} ${unit}`;
  }
  return `${(n * 2 ** -30).toFixed(1)} GB`;
}
