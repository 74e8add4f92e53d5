// Pitch names for the tuner and the drone.

const names = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];

export function noteName(midi: number): string {
  return `${names[((midi % 12) + 12) % 12]}${Math.floor(midi / 12) - 1}`;
}

/** The nearest note to a frequency and how far off it is, in cents. */
export function nearestNote(hz: number, reference = 440): { midi: number; cents: number } | null {
  if (!(hz > 0)) return null;
  const exact = 69 + 12 * Math.log2(hz / reference);
  const midi = Math.round(exact);
  return { midi, cents: Math.round((exact - midi) * 100) };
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
