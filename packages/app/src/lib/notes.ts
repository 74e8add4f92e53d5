// Pitch names for the tuner and the drone.

const names = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];

export function noteName(midi: number): string {
  return `${names[((midi % 12) + 12) % 12]}${Math.floor(midi / 12) - 1}`;
}

/** A frequency as a MIDI note number with its fraction (the nearest note is its rounding,
 * and the rest, times 100, how far off it is in cents); NaN for no frequency. */
export function exactNote(hz: number, reference = 440): number {
  return hz > 0 ? 69 + 12 * Math.log2(hz / reference) : Number.NaN;
}

/** A typed note name ("A4", "c#3", "Bb2", "F♯1") as a MIDI note number; null when it is none. */
export function parseNote(text: string): number | null {
  const match = /^([a-g])([#♯b♭]?)(-?\d)$/i.exec(text.trim());
  if (!match) return null;
  const base = names.indexOf(match[1]!.toUpperCase());
  const shift = match[2] === '#' || match[2] === '♯' ? 1 : match[2] === 'b' || match[2] === '♭' ? -1 : 0;
  const midi = (Number(match[3]) + 1) * 12 + base + shift;
  return midi >= 0 && midi <= 127 ? midi : null;
}
