// Made by the build (tools/requests) from the engine's protocol words: do not edit.

/** The protocol version this page speaks; the engine refuses any other. */
export const protocolVersion = 36;

/** Every event the engine, the host's page session and the app send. */
export const emittedEvents = [
  'session.patch',
  'engine.problems',
  'engine.hello',
  'packs.changed',
  'presets.changed',
  'setlists.changed',
  'modulePresets.changed',
  'setlist.changed',
  'telemetry.frame',
  'match.changed',
  'audio.changed',
  'calibration.changed',
  'recorder.changed',
  'catcher.changed',
  'practice.changed',
  'backing.changed',
  'update.changed',
  'menu.command',
] as const;

export type EventName = (typeof emittedEvents)[number];
