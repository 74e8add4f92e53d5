// The session's transport: tempo, time signature, and the metronome, drum machine and speed
// trainer that play on it, read with the engine's defaults and changed by session edits.

import { setDeep, type Edit, type Session } from './session.ts';

export interface Metronome { on: boolean; volume: number; subdivision: number; accent: boolean; countIn: number }
export interface Drums { on: boolean; volume: number; fill: number; kit: string; pattern: string; levels: Record<string, number> }
export interface Trainer {
  on: boolean;
  drive: 'tempo' | 'backing';
  start: number;
  target: number;
  step: number;
  every: number;
  after: 'hold' | 'climb';
  back: number;
}
export interface Transport { tempo: number; timeSignature: [number, number]; metronome: Metronome; drums: Drums; trainer: Trainer }

export const drumGroups = [
  { id: 'kick', label: 'Kick' },
  { id: 'snare', label: 'Snare' },
  { id: 'hats', label: 'Hats' },
  { id: 'toms', label: 'Toms' },
  { id: 'cymbals', label: 'Cymbals' },
] as const;
export const drumKits = [
  { id: 'studio', label: 'Studio' },
  { id: 'room', label: 'Room' },
  { id: 'warm', label: 'Warm' },
] as const;
export const denominators = [1, 2, 4, 8, 16] as const;

type Raw = Record<string, unknown>;
const object = (v: unknown): Raw => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Raw) : {});
const number = (v: unknown, fallback: number, low: number, high: number) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(high, Math.max(low, v)) : fallback;
const whole = (v: unknown, fallback: number, low: number, high: number) =>
  Number.isInteger(v) ? Math.min(high, Math.max(low, v as number)) : fallback;
const flag = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);

/** The transport as the engine plays it: every missing or odd value at the engine's default. */
export function transportOf(session: Session): Transport {
  const t = object((session as Raw)['transport']);
  const sig = t['timeSignature'];
  let timeSignature: [number, number] = [4, 4];
  if (Array.isArray(sig) && sig.length === 2 && Number.isInteger(sig[0]) && Number.isInteger(sig[1]))
    timeSignature = [Math.min(16, Math.max(1, sig[0])), (denominators as readonly number[]).includes(sig[1]) ? sig[1] : 4];
  const m = object(t['metronome']);
  const d = object(t['drums']);
  const tr = object(t['trainer']);
  const drive = tr['drive'] === 'backing' ? 'backing' : 'tempo';
  const range = object(tr[drive === 'backing' ? 'speed' : 'tempo']);
  const [low, high] = drive === 'backing' ? [50, 150] : [20, 300];
  const levels = object(d['levels']);
  return {
    tempo: number(t['tempo'], 120, 20, 300),
    timeSignature,
    metronome: {
      on: flag(m['on'], false),
      volume: number(m['volume'], -12, -60, 0),
      subdivision: whole(m['subdivision'], 1, 1, 4),
      accent: flag(m['accent'], true),
      countIn: whole(m['countIn'], 0, 0, 4),
    },
    drums: {
      on: flag(d['on'], false),
      volume: number(d['volume'], -12, -60, 0),
      fill: whole(d['fill'], 4, 0, 16),
      kit: text(d['kit'], 'studio'),
      pattern: text(d['pattern'], ''),
      levels: Object.fromEntries(drumGroups.map((g) => [g.id, number(levels[g.id], 0, -60, 6)])),
    },
    trainer: {
      on: flag(tr['on'], false),
      drive,
      start: number(range['start'], drive === 'backing' ? 70 : 80, low, high),
      target: number(range['target'], drive === 'backing' ? 100 : 120, low, high),
      step: number(range['step'], 5, drive === 'backing' ? 1 : 0.5, 50),
      every: whole(tr['every'], 4, 1, 64),
      after: tr['after'] === 'climb' ? 'climb' : 'hold',
      back: whole(tr['back'], 2, 1, 16),
    },
  };
}

/** One change under "transport", e.g. ['metronome', 'on'] or ['tempo']. */
export function setTransport(session: Session, tokens: (string | number)[], value: unknown, label: string): Edit {
  return { label, operations: setDeep(session, ['transport', ...tokens], value) };
}

/** Play starts the clock by switching the metronome on when neither it nor the drums run;
 * stop switches both off (the engine's clock runs while either is on). */
export function playStop(session: Session): Edit {
  const t = transportOf(session);
  if (t.metronome.on || t.drums.on) {
    const operations = [
      ...(t.metronome.on ? setDeep(session, ['transport', 'metronome', 'on'], false) : []),
      ...(t.drums.on ? setDeep(session, ['transport', 'drums', 'on'], false) : []),
    ];
    return { label: 'Stop', operations };
  }
  return { label: 'Play', operations: setDeep(session, ['transport', 'metronome', 'on'], true) };
}

/** Tempo from taps: the mean of the last intervals; a pause of two seconds starts afresh. */
export class TapTempo {
  private taps: number[] = [];

  /** A tap at `ms`; the tempo once there are two taps, else null. */
  tap(ms: number): number | null {
    const last = this.taps.at(-1);
    if (last !== undefined && (ms - last > 2000 || ms <= last)) this.taps = [];
    this.taps.push(ms);
    if (this.taps.length > 5) this.taps.shift();
    if (this.taps.length < 2) return null;
    const mean = (this.taps.at(-1)! - this.taps[0]!) / (this.taps.length - 1);
    return Math.round(Math.min(300, Math.max(20, 60000 / mean)) * 10) / 10;
  }
}

export const trainerStatus = ['off', 'running', 'waiting for the transport', 'following the host tempo', 'waiting for the backing loop'];
