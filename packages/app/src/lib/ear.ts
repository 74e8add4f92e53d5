// The ear trainer's interval questions: two notes one after the other, named by the
// player. A round of questions is recorded in the practice log as one session.

export interface Interval {
  id: string;
  name: string;
  semitones: number;
}

export const intervals: Interval[] = [
  { id: 'm2', name: 'Minor 2nd', semitones: 1 },
  { id: 'M2', name: 'Major 2nd', semitones: 2 },
  { id: 'm3', name: 'Minor 3rd', semitones: 3 },
  { id: 'M3', name: 'Major 3rd', semitones: 4 },
  { id: 'P4', name: 'Perfect 4th', semitones: 5 },
  { id: 'TT', name: 'Tritone', semitones: 6 },
  { id: 'P5', name: 'Perfect 5th', semitones: 7 },
  { id: 'm6', name: 'Minor 6th', semitones: 8 },
  { id: 'M6', name: 'Major 6th', semitones: 9 },
  { id: 'm7', name: 'Minor 7th', semitones: 10 },
  { id: 'M7', name: 'Major 7th', semitones: 11 },
  { id: 'P8', name: 'Octave', semitones: 12 },
];

export interface Question {
  interval: Interval;
  notes: [number, number];
}

/** A question from a source of numbers in [0, 1); roots from C3 to B4 keep both notes playable. */
export function question(random: () => number): Question {
  const interval = intervals[Math.min(intervals.length - 1, Math.floor(random() * intervals.length))]!;
  const root = 48 + Math.min(23, Math.floor(random() * 24));
  return { interval, notes: [root, root + interval.semitones] };
}

export class EarRound {
  asked = 0;
  right = 0;
  readonly items: Record<string, { asked: number; right: number }> = {};

  answer(q: Question, chosen: string): boolean {
    const correct = chosen === q.interval.id;
    this.asked += 1;
    if (correct) this.right += 1;
    const item = (this.items[q.interval.id] ??= { asked: 0, right: 0 });
    item.asked += 1;
    if (correct) item.right += 1;
    return correct;
  }

  /** The argument of the practice log's request that records this round. */
  session(seconds: number): { kind: 'intervals'; asked: number; right: number; seconds: number; items: Record<string, { asked: number; right: number }> } {
    return { kind: 'intervals', asked: this.asked, right: this.right, seconds: Math.min(86400, Math.max(0, Math.round(seconds * 10) / 10)), items: this.items };
  }
}
