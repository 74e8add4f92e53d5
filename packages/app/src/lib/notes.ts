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
