// The page's menus for the native menu bar, and what their commands do. The bar is sent
// again whenever a label, check mark or enabled state changes.

import type { History, Menu } from '@korvel/bridge';

export interface MenuContext {
  history: History;
  panels: string[];
  panel: string;
  recording: boolean | null;
  catcherOn: boolean | null;
}

const panelCommand = 'view.panel.';

export function pageMenus(c: MenuContext): Menu[] {
  const menus: Menu[] = [
    {
      id: 'edit',
      title: 'Edit',
      items: [
        { command: 'edit.undo', label: c.history.canUndo ? `Undo ${c.history.undoLabel}` : 'Undo', shortcut: 'Ctrl+Z', enabled: c.history.canUndo },
        { command: 'edit.redo', label: c.history.canRedo ? `Redo ${c.history.redoLabel}` : 'Redo', shortcut: 'Ctrl+Shift+Z', enabled: c.history.canRedo },
      ],
    },
  ];
  if (c.recording !== null) {
    const items = [{ command: 'record.toggle', label: c.recording ? 'Stop recording' : 'Record a take' }];
    if (c.catcherOn !== null) items.push({ command: 'catcher.keep', label: 'Keep the last riff', enabled: c.catcherOn } as (typeof items)[number]);
    menus.push({ id: 'record', title: 'Record', items });
  }
  menus.push({
    id: 'view',
    title: 'View',
    items: c.panels.map((p) => ({ command: panelCommand + p, label: p, checked: p === c.panel })),
  });
  return menus;
}

export type PageCommand =
  | { kind: 'undo' | 'redo' | 'record' | 'keepRiff' | 'settings' }
  | { kind: 'panel'; panel: string };

/** A command of the menu bar as what the page does; null for one it does not know. */
export function pageCommand(command: string, panels: string[]): PageCommand | null {
  switch (command) {
    case 'edit.undo':
      return { kind: 'undo' };
    case 'edit.redo':
      return { kind: 'redo' };
    case 'record.toggle':
      return { kind: 'record' };
    case 'catcher.keep':
      return { kind: 'keepRiff' };
    case 'view.preferences':
      return { kind: 'settings' };
  }
  if (command.startsWith(panelCommand)) {
    const panel = command.slice(panelCommand.length);
    if (panels.includes(panel)) return { kind: 'panel', panel };
  }
  return null;
}
