// Permission names in words, grouped the way the roles page shows them.
const words = {
  'equipment_documentation.view': 'Read equipment documentation',
  'equipment_documentation.edit': 'Edit equipment documentation',
  'equipment_documentation.create': 'Create equipment documentation',
  'group_tasks.history': 'See the group task history',
  'group_tasks.install_global_python_packages': 'Install the global Python packages',
  'group_tasks.checking_for_category_group_changes': 'Check for changed groups',
  'all_users.action.change_role': 'Change the role of a user',
  'all_users.action.delete_user': 'Delete users',
  'all_users.action.user_deactivation': 'Deactivate and reactivate users',
  'all_users.create_new_user': 'Create users',
  'scanner.use_scanners': 'Use scanners',
  'admin_area.roles.create_new_role': 'Create roles',
  'admin_area.roles.update_role': 'Change roles and their permissions',
  'admin_area.roles.delete_role': 'Delete roles',
  'admin_area.roles.move_role_up_down': 'Move roles up and down',
  'admin_area.logs': 'Read the logs',
  'admin_area.manage.check_which_categories_are_available': 'Re-scan the categories',
  'admin_area.manage.add_log_manager_server_connection': 'Add log manager connections',
  'admin_area.manage.remove_log_manager_server_connection': 'Remove log manager connections',
  'user_profile.api_keys': 'Use API keys',
  'consoles.view': 'See the consoles',
};
const categoryWords = {
  view: 'See its group tasks',
  new_task: 'Start group tasks',
  reload_group_config: 'Reload its groups and act on steps',
  install_python_packages: 'Install its Python packages',
};
const groupWords = {
  equipment_documentation: 'Equipment documentation',
  group_tasks: 'Group tasks',
  all_users: 'Users',
  scanner: 'Scanners',
  admin_area: 'Administration',
  user_profile: 'Profile',
  consoles: 'Consoles',
};

const categoryPattern = /^group_tasks\.overview\.(.+)\.(view|new_task|reload_group_config|install_python_packages)$/;

export function describePermission(name) {
  const m = name.match(categoryPattern);
  if (m) return categoryWords[m[2]];
  return words[name] || name;
}

// [{title, permissions: [name]}]: static groups first, then one group per category.
export function groupPermissions(names, categories = []) {
  const groups = new Map();
  const add = (title, name) => {
    if (!groups.has(title)) groups.set(title, []);
    groups.get(title).push(name);
  };
  for (const name of names) {
    const m = name.match(categoryPattern);
    if (m) {
      const cat = categories.find((c) => c.toLowerCase() === m[1]) || m[1];
      add(`Category ${cat}`, name);
    } else add(groupWords[name.split('.')[0]] || 'Other', name);
  }
  return [...groups].map(([title, permissions]) => ({ title, permissions }));
}
