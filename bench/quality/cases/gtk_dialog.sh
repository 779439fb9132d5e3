# shellcheck shell=bash
# Another toolkit's error dialog (GTK) over an empty desktop.
scene() {
    gtk_dialog "Could not open /var/lib/ledger/accounts.db: Disk quota exceeded."
}
