// The app's check run: once started, the page opens every panel in turn and logs one line
// with what it opened and how many errors the page met meanwhile (its own failures and
// console errors), which the check run prints and judges.

export interface PanelCheckPage {
  panels: readonly string[];
  show(panel: string): Promise<void>;
  errorCount(): number;
  log(line: { level: 'error' | 'info'; message: string; category: string }): void;
}

export async function checkPanels(page: PanelCheckPage, console: { error: (...args: unknown[]) => void }): Promise<void> {
  const before = page.errorCount();
  let consoleErrors = 0;
  const original = console.error;
  console.error = (...args: unknown[]) => {
    consoleErrors += 1;
    original(...args);
  };
  const opened: string[] = [];
  try {
    for (const panel of page.panels) {
      await page.show(panel);
      opened.push(panel);
    }
    await page.show(page.panels[0] ?? '');
  } finally {
    console.error = original;
  }
  const errors = page.errorCount() - before + consoleErrors;
  page.log({
    level: errors > 0 ? 'error' : 'info',
    message: `panel check: opened ${opened.length} panels (${opened.join(', ')}), ${errors === 0 ? 'no page errors' : `${errors} page errors`}`,
    category: 'page',
  });
}
