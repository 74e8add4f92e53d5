// The engine's encoding of changed readings as run lists, for the fake's frames: up to
// two unchanged values between changed ones stay inside a run; three end it.

export function changedRuns(next: readonly number[], previous: readonly number[], always: readonly number[] = []): number[] {
  const n = next.length;
  const changed = (i: number) => always.includes(i) || !(next[i] === previous[i]);
  const out = [n];
  let i = 0;
  while (i < n) {
    if (!changed(i)) {
      ++i;
      continue;
    }
    let end = i + 1;
    for (let j = i + 1; j < n && j <= end + 2; ++j) if (changed(j)) end = j + 1;
    out.push(i, end - i, ...next.slice(i, end));
    i = end;
  }
  return out;
}
