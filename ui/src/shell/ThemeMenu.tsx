import { useId } from "react";
import { MenuButton } from "../components/Menu";
import { THEME_CHOICES, themeLabel, type ThemePreference } from "./theme";

export function ThemeMenu({ theme, onChange }: { theme: ThemePreference; onChange: (value: ThemePreference) => void }) {
  const currentId = useId();
  const current = THEME_CHOICES.find((c) => c.value === theme)!;
  return (
    <>
      <MenuButton
        label="Theme"
        menuLabel="Theme"
        icon={current.icon}
        iconOnly
        className="btn btn--quiet titlebar__button"
        tooltip={`Theme: ${themeLabel(theme)}`}
        describedBy={currentId}
        checkableRole="menuitemradio"
        menuClassName="menu--anchored menu--compact"
        testId="theme-menu-button"
        items={THEME_CHOICES.map((c) => ({ id: c.value, label: c.label, enabled: true, checked: c.value === theme }))}
        onSelect={(id) => onChange(id as ThemePreference)}
      />
      <span id={currentId} className="visually-hidden">
        {themeLabel(theme)}
      </span>
    </>
  );
}
