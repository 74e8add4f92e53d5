import { describe, expect, it } from 'vitest';
import { applyRuns, Telemetry } from '../src/index.ts';
import { changedRuns, settle } from '../src/testing/index.ts';

const eight = [1, 2, 3, 4, 5, 6, 7, 8];

describe('run lists', () => {
  it('are made as the engine makes them', () => {
    expect(changedRuns([1, 9, 3, 4, 9, 6, 7, 8], eight)).toEqual([8, 1, 4, 9, 3, 4, 9]);
    expect(changedRuns([9, 2, 3, 4, 9, 6, 7, 8], eight)).toEqual([8, 0, 1, 9, 4, 1, 9]);
  });

  it('rebuild the new values', () => {
    expect(applyRuns(eight, [8, 1, 4, 9, 3, 4, 9])).toEqual([1, 9, 3, 4, 9, 6, 7, 8]);
    expect(applyRuns(eight, [8, 0, 1, 9, 4, 1, 9])).toEqual([9, 2, 3, 4, 9, 6, 7, 8]);
    expect(applyRuns(eight, [8])).toEqual(eight);
  });

  const misfits: [string, number[] | undefined, number[]][] = [
    ['no copy', undefined, [8, 0, 1, 9]],
    ['another length', eight, [9, 0, 1, 9]],
    ['a run past the end', eight, [8, 7, 2, 1, 1]],
    ['overlapping runs', eight, [8, 2, 2, 1, 1, 3, 1, 1]],
    ['a run of nothing', eight, [8, 2, 0]],
    ['a cut-off run', eight, [8, 2, 3, 1]],
  ];
  for (const [name, previous, runs] of misfits)
    it(`refuse ${name}`, () => {
      expect(applyRuns(previous, runs)).toBeNull();
    });
});

describe('telemetry frames', () => {
  function watched() {
    const sent: string[][] = [];
    const telemetry = new Telemetry(async (topics) => {
      sent.push(topics);
      return { ok: true, value: { topics } };
    });
    return { telemetry, sent };
  }

  it('keep full values and apply changes to them', async () => {
    const { telemetry, sent } = watched();
    await telemetry.watch(['node:track-1:a', 'meter:input']);
    telemetry.receive({ values: { 'node:track-1:a': eight, 'meter:input': [-6, -6, -12, -12] } });
    telemetry.receive({ values: { 'meter:input': [-1, -1, -3, -3] }, changes: { 'node:track-1:a': [8, 1, 4, 9, 3, 4, 9] } });
    expect(telemetry.values.get('node:track-1:a')).toEqual([1, 9, 3, 4, 9, 6, 7, 8]);
    expect(telemetry.values.get('meter:input')).toEqual([-1, -1, -3, -3]);
    expect(sent).toEqual([['node:track-1:a', 'meter:input']]);
  });

  it('watch the same topics again once when a run list does not fit', async () => {
    const { telemetry, sent } = watched();
    await telemetry.watch(['node:track-1:a']);
    telemetry.receive({ values: { 'node:track-1:a': eight } });
    telemetry.receive({ values: {}, changes: { 'node:track-1:a': [7, 0, 1, 5] } });
    telemetry.receive({ values: {}, changes: { 'node:track-1:a': [7, 0, 1, 5] } });
    await settle();
    expect(sent).toEqual([['node:track-1:a'], ['node:track-1:a']]);
    expect(telemetry.rewatches).toBe(1);
    expect(telemetry.values.get('node:track-1:a')).toEqual(eight);
  });

  it('write each frame into the arrays held, and count a revision only when a value changed', async () => {
    const { telemetry } = watched();
    await telemetry.watch(['node:track-1:a', 'meter:input']);
    const sent = [-6, -6, -12, -12];
    telemetry.receive({ values: { 'node:track-1:a': eight, 'meter:input': sent } });
    const node = telemetry.values.get('node:track-1:a');
    const meter = telemetry.values.get('meter:input');
    const first = telemetry.revision;
    expect([telemetry.revisionOf('node:track-1:a'), telemetry.revisionOf('meter:input')]).toEqual([first, first]);
    // The same numbers again: nothing changes, not even the revision.
    telemetry.receive({ values: { 'meter:input': [-6, -6, -12, -12] }, changes: { 'node:track-1:a': [8, 0, 1, 1] } });
    expect(telemetry.revision).toBe(first);
    // New numbers land in the same arrays; the sender's arrays stay as they were sent.
    telemetry.receive({ values: { 'meter:input': [-1, -1, -3, -3] }, changes: { 'node:track-1:a': [8, 1, 1, 9] } });
    expect(telemetry.values.get('meter:input')).toBe(meter);
    expect(telemetry.values.get('node:track-1:a')).toBe(node);
    expect(meter).toEqual([-1, -1, -3, -3]);
    expect(node).toEqual([1, 9, 3, 4, 5, 6, 7, 8]);
    expect([sent, eight]).toEqual([[-6, -6, -12, -12], [1, 2, 3, 4, 5, 6, 7, 8]]);
    expect(telemetry.revision).toBe(first + 1);
    // Only the topic that changed moves on.
    telemetry.receive({ values: { 'meter:input': [-2, -1, -3, -3] }, changes: { 'node:track-1:a': [8] } });
    expect([telemetry.revisionOf('node:track-1:a'), telemetry.revisionOf('meter:input')]).toEqual([first + 1, first + 2]);
    // A topic no longer watched is gone, and that is a change too.
    await telemetry.watch(['meter:input']);
    expect(telemetry.values.has('node:track-1:a')).toBe(false);
    expect(telemetry.revisionOf('node:track-1:a')).toBe(first + 3);
  });
});
