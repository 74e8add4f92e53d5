// The page's share of the libraries: the presets, the setlists with the one that plays,
// and the module presets, each loaded at connection and again when the engine says it
// changed.

import type { EngineClient, ModulePresetEntry, PresetEntry, SetlistEntry, SetlistState } from '@korvel/bridge';
import type { Ask } from './sessionStore.svelte.ts';

export class LibraryStore {
  presets = $state.raw<PresetEntry[]>([]);
  setlists = $state.raw<SetlistEntry[]>([]);
  setlist = $state.raw<SetlistState>({ active: null });
  modulePresets = $state.raw<ModulePresetEntry[]>([]);

  constructor(private readonly ask: Ask) {}

  listen(client: EngineClient): void {
    client.on('presets.changed', () => void this.loadPresets());
    client.on('setlists.changed', () => void this.loadSetlists());
    client.on('modulePresets.changed', () => void this.loadModulePresets());
    client.on('setlist.changed', (p) => (this.setlist = p as SetlistState));
  }

  /** Everything the libraries show, once connected. */
  load(): void {
    void this.loadPresets();
    void this.loadSetlists();
    void this.loadModulePresets();
  }

  async loadPresets(refresh = false): Promise<void> {
    const value = await this.ask<{ presets: PresetEntry[] }>('preset.list', refresh ? { refresh: true } : {});
    if (value) this.presets = value.presets;
  }

  async loadSetlists(): Promise<void> {
    const value = await this.ask<SetlistState & { setlists: SetlistEntry[] }>('setlist.list', {});
    if (value) {
      this.setlists = value.setlists;
      this.setlist = { active: value.active };
    }
  }

  async loadModulePresets(refresh = false): Promise<void> {
    const value = await this.ask<{ presets: ModulePresetEntry[] }>('modulePreset.list', refresh ? { refresh: true } : {});
    if (value) this.modulePresets = value.presets;
  }
}
