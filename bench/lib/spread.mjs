// p50, p99 and max of a benchmark's figures, as the native benchmarks print them.
export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

export function spread(values, unit, digits = 1) {
  const f = (p) => percentile(values, p).toFixed(digits);
  return `p50 ${f(50)} ${unit}, p99 ${f(99)} ${unit}, max ${f(100)} ${unit} (n=${values.length})`;
}
