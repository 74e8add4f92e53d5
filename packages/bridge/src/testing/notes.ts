// The argument checks of "ear.play" and the phrase's playing time, as the engine answers.

function numberOr(a: Record<string, unknown>, key: string, fallback: number, lo: number, hi: number): number | null {
  if (!(key in a)) return fallback;
  const v = a[key];
  return typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi ? v : null;
}

export function earPlay(argument: unknown): { notes: number[]; seconds: number } | string {
  if (typeof argument !== 'object' || argument === null || Array.isArray(argument)) return "'ear.play' needs 'notes', a list of MIDI notes (empty to stop)";
  const a = argument as Record<string, unknown>;
  const notes = a.notes;
  if (!Array.isArray(notes)) return "'ear.play' needs 'notes', a list of MIDI notes (empty to stop)";
  if (notes.length > 16) return 'the ear trainer plays at most 16 notes one after another';
  const gap = numberOr(a, 'gap', 0, 0, 2);
  if (gap === null) return "'gap' is 0 to 2 seconds";
  const length = numberOr(a, 'length', 1.5, 0.25, 4);
  if (length === null) return "'length' is 0.25 to 4 seconds";
  if (numberOr(a, 'levelDb', -12, -60, 0) === null) return "'levelDb' is -60 to 0";
  if (numberOr(a, 'reference', 440, 415, 466) === null) return "'reference' is the A in Hz, 415 to 466";
  if ('voice' in a && a.voice !== 'tone' && a.voice !== 'string') return `'voice' is "string" or "tone"`;
  if (gap === 0 && notes.length >= 7) return "the ear trainer plays at most 6 notes together (with no 'gap')";
  if (!notes.every((n) => typeof n === 'number' && Number.isInteger(n) && n >= 24 && n <= 96)) return "the ear trainer's notes are whole MIDI note numbers, 24 to 96";
  const seconds = notes.length === 0 ? 0 : Math.round(((notes.length - 1) * gap + length + 0.15) * 1000) / 1000;
  return { notes: notes as number[], seconds };
}
