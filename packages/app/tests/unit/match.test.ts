import { describe, expect, it } from 'vitest';
import { applyMatch, curvePath, curveTicks, type MatchResult } from '../../src/lib/match.ts';
import type { Session } from '../../src/lib/session.ts';

const result = (change: Partial<MatchResult> = {}): MatchResult => ({
  module: 'core.eq.match', node: null, after: null, params: { b1: 2, b2: -1, level: 0.5 }, amount: 'amount',
  frequencies: [20, 200, 2000, 20000], reference: [], rig: [], target: [], fitted: [], lowHz: 80, highHz: 8000, gain: null, notes: [],
  ...change,
});

const session = (nodes: string[], connections: { from: string; to: string; fromPort?: number; toPort?: number }[]): Session => ({
  tracks: [{ id: 't', rig: { nodes: nodes.map((id) => ({ id, module: id === 'match' ? 'core.eq.match' : `m.${id}` })), connections } }],
});

describe('applying a tone match', () => {
  it.each([
    [
      'after the last cab, taking over its wires',
      session(['amp', 'cab', 'verb'], [{ from: 'input', to: 'amp' }, { from: 'amp', to: 'cab' }, { from: 'cab', to: 'verb', fromPort: 1 }, { from: 'verb', to: 'output' }]),
      result({ after: 'cab' }),
      [{ from: 'input', to: 'amp' }, { from: 'amp', to: 'cab' }, { from: 'match', to: 'verb' }, { from: 'verb', to: 'output' }, { from: 'cab', to: 'match' }],
    ],
    [
      'before the output without a cab',
      session(['amp'], [{ from: 'input', to: 'amp' }, { from: 'amp', to: 'output', toPort: 0 }]),
      result(),
      [{ from: 'input', to: 'amp' }, { from: 'amp', to: 'match' }, { from: 'match', to: 'output' }],
    ],
  ])('a new match EQ goes %s', (_, s, r, wires) => {
    const edit = applyMatch(s, 0, r, 0.5)!;
    expect(edit.operations[0]).toEqual({ op: 'insert', path: '/tracks/0/rig/nodes/-', value: { id: 'match', module: 'core.eq.match', params: { b1: 2, b2: -1, level: 0.5, amount: 0.5 } } });
    expect(edit.operations[1]).toEqual({ op: 'set', path: '/tracks/0/rig/connections', value: wires });
  });

  it('the match EQ already there is set and switched on', () => {
    const edit = applyMatch(session(['amp', 'match'], []), 0, result({ node: 'match' }))!;
    expect(edit.operations).toEqual([
      { op: 'set', path: '/tracks/0/rig/nodes/1/params', value: { b1: 2, b2: -1, level: 0.5, amount: 1 } },
      { op: 'set', path: '/tracks/0/rig/nodes/1/bypass', value: false },
    ]);
  });

  it('a new node takes a free id and a missing track gives nothing', () => {
    const edit = applyMatch(session(['match', 'match-2'], []), 0, result({ node: 'gone' }))!;
    expect((edit.operations[0]!.value as { id: string }).id).toBe('match-3');
    expect(applyMatch(session([], []), 3, result())).toBeNull();
  });

  it('draws a curve over log frequency, broken where points are missing', () => {
    expect(curvePath([20, 200, 2000, 20000], [0, null, 24, -48], 300, 100)).toBe('M0.0 50.0M200.0 0.0L300.0 100.0');
  });

  it('marks the axes where the curve puts those frequencies and levels', () => {
    const { hz, db } = curveTicks([50, 20000], 260, 100);
    expect(hz.map((t) => t.label)).toEqual(['50', '100', '200', '500', '1k', '2k', '5k', '10k', '20k']);
    expect(hz[0]!.at).toBe(0);
    expect(hz.at(-1)!.at).toBeCloseTo(260, 9);
    // 1 kHz lies on the curve's own x for 1 kHz.
    expect(Number(curvePath([50, 1000, 20000], [0, 0, 0], 260, 100).split(/[ML ]/).filter(Boolean)[2])).toBeCloseTo(hz[4]!.at, 1);
    expect(db).toEqual([
      { at: 0, label: '+24' },
      { at: 25, label: '+12' },
      { at: 50, label: '0' },
      { at: 75, label: '-12' },
      { at: 100, label: '-24' },
    ]);
  });
});
