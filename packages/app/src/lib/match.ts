// Tone matching: the matcher's state as the engine sends it, and applying a result to the
// track's rig as one session edit, the way the engine would place its match EQ.

import { nodesOf, tracksOf, type Connection, type Edit, type Session } from './session.ts';

export interface MatchResult {
  module: string;
  node: string | null;
  after: string | null;
  params: Record<string, number>;
  amount: string;
  frequencies: number[];
  reference: (number | null)[];
  rig: (number | null)[];
  target: number[];
  fitted: number[];
  lowHz: number;
  highHz: number;
  gain: 'more' | 'less' | null;
  notes: string[];
}

export interface MatchState {
  status: 'idle' | 'analysing' | 'done' | 'failed';
  error: string | null;
  track: number | null;
  sources: { phrase: boolean; takes: boolean };
  result: MatchResult | null;
}

/** The match EQ in the track's rig with the result's settings scaled by `amount` (0..1): the
 * existing match node is updated and switched on, or a new one goes after the last cab (or
 * before the output), taking over that node's outgoing wires. */
export function applyMatch(session: Session, t: number, result: MatchResult, amount = 1): Edit | null {
  const track = tracksOf(session)[t];
  if (!track) return null;
  const nodes = nodesOf(track);
  const params = { ...result.params, [result.amount]: amount };
  const label = 'Apply tone match';
  const existing = result.node === null ? -1 : nodes.findIndex((n) => n.id === result.node);
  if (existing >= 0)
    return {
      label,
      operations: [
        { op: 'set', path: `/tracks/${t}/rig/nodes/${existing}/params`, value: params },
        { op: 'set', path: `/tracks/${t}/rig/nodes/${existing}/bypass`, value: false },
      ],
    };
  const ids = new Set(nodes.map((n) => n.id));
  let id = 'match';
  for (let k = 2; ids.has(id); ++k) id = `match-${k}`;
  const after = result.after !== null && ids.has(result.after) ? result.after : null;
  const wires: Connection[] = (Array.isArray(track.rig?.connections) ? track.rig.connections : []).map((c) => {
    if (after !== null && c.from === after) {
      const { fromPort: _, ...rest } = c;
      return { ...rest, from: id };
    }
    if (after === null && c.to === 'output') {
      const { toPort: _, ...rest } = c;
      return { ...rest, to: id };
    }
    return c;
  });
  wires.push(after !== null ? { from: after, to: id } : { from: id, to: 'output' });
  return {
    label,
    operations: [
      { op: 'insert', path: `/tracks/${t}/rig/nodes/-`, value: { id, module: result.module, params } },
      { op: 'set', path: `/tracks/${t}/rig/connections`, value: wires },
    ],
  };
}

/** Where frequency `f` lies across `width` on the log axis from the first to the last of
 * `frequencies`; null when the axis is empty. */
function frequencyX(frequencies: readonly number[], width: number): ((f: number) => number) | null {
  const lo = Math.log(frequencies[0] ?? 20);
  const hi = Math.log(frequencies.at(-1) ?? 20000);
  return hi > lo ? (f) => ((Math.log(f) - lo) / (hi - lo)) * width : null;
}

/** Where `db` lies in a box `height` high for ±`range` dB (0 dB in the middle), limited to the box. */
const levelY = (db: number, height: number, range: number) => height / 2 - (Math.max(-range, Math.min(range, db)) / range) * (height / 2);

/** An SVG path of a curve over log frequency, in a box of `width` × `height` for ±`range` dB;
 * missing points break the line. */
export function curvePath(frequencies: readonly number[], values: readonly (number | null)[], width: number, height: number, range = 24): string {
  const x = frequencyX(frequencies, width);
  let d = '';
  let pen = false;
  values.forEach((v, i) => {
    const f = frequencies[i];
    if (v === null || v === undefined || f === undefined || !x) {
      pen = false;
      return;
    }
    d += `${pen ? 'L' : 'M'}${x(f).toFixed(1)} ${levelY(v, height, range).toFixed(1)}`;
    pen = true;
  });
  return d;
}

export interface Tick {
  at: number;
  label: string;
}

/** The curve's axes in the same box: the 1-2-5 frequencies inside the measured span (labelled
 * "100", "1k", …) and the level every `step` dB. */
export function curveTicks(frequencies: readonly number[], width: number, height: number, range = 24, step = 12): { hz: Tick[]; db: Tick[] } {
  const x = frequencyX(frequencies, width);
  const hz: Tick[] = [];
  const low = frequencies[0] ?? 0, high = frequencies.at(-1) ?? 0;
  if (x)
    for (let decade = 10; decade <= 100000; decade *= 10)
      for (const m of [1, 2, 5]) {
        const f = decade * m;
        if (f >= low && f <= high) hz.push({ at: x(f), label: f >= 1000 ? `${f / 1000}k` : String(f) });
      }
  const db: Tick[] = [];
  for (let v = range; v >= -range; v -= step) db.push({ at: levelY(v, height, range), label: v > 0 ? `+${v}` : String(v) });
  return { hz, db };
}
